// The host's server jobs when the Windows session ends: the stop detaches
// their threads instead of joining them, and a thread still in its request
// ends after its engine is gone.
#include <gtest/gtest.h>

#include <memory>

#include "core/api/DeviceRegistration.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/link/Identity.h"
#include "core/store/Settings.h"
#include "engine/host/HostEngine.h"
#include "support/ApiServer.h"
#include "support/FakeRelay.h"
#include "support/HostHarness.h"
#include "support/Loopback.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

const std::string kRegister = "POST /api/v1/devices/register";

// Puts the process-wide flag back whatever the test's outcome.
struct SessionEnding {
  SessionEnding() { kelvaron::session_ending = true; }
  ~SessionEnding() { kelvaron::session_ending = false; }
};

TEST(ServerJobs, DeviceCodeRequestsLeftRunningAtTheSessionsEndOutliveTheirEngines) {
  winsock_up();
  ProfileScope profile;
  ApiServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  EnvOverride api(L"KELVARON_API", kelvaron::utf8_to_wide(server.base()));
  kelvaron::Settings settings;
  settings.relay = 1;
  settings.relay_server = "127.0.0.1:" + std::to_string(closed_port());
  ASSERT_TRUE(kelvaron::device_registration_needed(settings, kelvaron::load_device_code()));
  // Each engine goes while its request waits for the server's answer: the
  // stop cancels the request and leaves the thread to end by itself, after
  // its engine is gone.
  constexpr size_t kEngines = 3;
  for (size_t i = 0; i < kEngines; ++i) {
    server.script(kRegister, nlohmann::json{{"hold", "register"}, {"body", {{"code", "123456789"}}}});
    auto engine = std::make_unique<kelvaron::HostEngine>();
    engine->start_device_code_request(settings);
    ASSERT_TRUE(server.wait_requests(kRegister, i + 1));
    SessionEnding ending;
    engine->stop_device_code_request();
    engine.reset();
  }
  server.release("register");
  // A later engine registers the device as usual meanwhile.
  server.script(kRegister, nlohmann::json{{"body", {{"code", "123456789"}}}}, true);
  kelvaron::HostEngine engine;
  engine.start_device_code_request(settings);
  EXPECT_TRUE(eventually(
      [&] { return !kelvaron::device_registration_needed(settings, kelvaron::load_device_code()); }, kSlowMs));
  engine.stop_device_code_request();
  EXPECT_EQ(server.requests(kRegister).size(), kEngines + 1);
}

}  // namespace
}  // namespace kvtest
