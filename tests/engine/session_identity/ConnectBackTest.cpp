// Connecting back to a computer that invited this one: the session engine
// proves the invitation's one-time code to the inviting host (a host program
// of its own process), once, and a withdrawn code is not proved at all.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/Hex.h"
#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "engine/session/SessionEngine.h"
#include "support/HostHarness.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

TEST(SessionConnectBack, TheInvitedComputerComesBackWithTheOneTimeCodeOnce) {
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  kvtest::EnvOverride silent(L"KELVARON_LAN_SILENT", L"1");
  kvtest::HostProgram host;
  ASSERT_TRUE(host.start());
  std::vector<uint8_t> host_key;
  ASSERT_TRUE(from_hex(host.identity, &host_key) && host_key.size() == 64);
  const std::string host_fp = public_key_fingerprint(host_key.data());
  const std::string address = "127.0.0.1:" + std::to_string(host.port);
  const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  host.command({{"cmd", "arm_reverse"}, {"code", code}, {"fp", identity_key().fingerprint()}});
  ASSERT_TRUE(host.process.wait_log("reverse: waiting 90 s for"));

  SessionEngine engine;
  kvtest::EngineLog log(engine);
  auto connected_states = [&] { return std::count(log.states.begin(), log.states.end(), SessionEngine::Connected); };
  // A pair withdrawn before the start is not used: the start's own (wrong)
  // password is proved.
  engine.set_connect_back(code, address);
  engine.set_connect_back("", "");
  engine.set_invite_hint(host_fp, "");
  engine.start(utf8_to_wide(address), L"wrong", false, true);
  ASSERT_TRUE(log.wait_finished());
  EXPECT_EQ(connected_states(), 0);
  EXPECT_FALSE(host.fired(18));

  // As the main window connects back: the inviter's identity is confirmed
  // and the pair handed over; the start's own password is not the code.
  engine.set_invite_hint(host_fp, "");
  engine.set_connect_back(code, address);
  engine.start(utf8_to_wide(address), L"not the code", false, true);
  ASSERT_TRUE(log.wait_connected());
  const json admitted = host.signal(18, nullptr, kvtest::kSlowMs);
  ASSERT_FALSE(admitted.empty());
  EXPECT_EQ(admitted["args"][0], identity_key().fingerprint());
  EXPECT_TRUE(host.process.wait_log("came back with the one-time code"));
  const size_t served = host.process.event_count();
  engine.stop();
  ASSERT_TRUE(log.wait_finished());
  // The host serves the session as a reverse one. (Its history record is not
  // read here: this process's engine keeps its own records in the same
  // profile's history and may write them over the host's.)
  ASSERT_FALSE(host.signal(0, [](const json& a) { return kvtest::state_is(a, 1); }, kvtest::kSlowMs, served).empty());
  EXPECT_TRUE(host.process.wait_log("serving: route=loopback admitted=reverse"));

  // The pair served one start: the next one proves its own password only.
  const size_t from = host.process.event_count();
  engine.set_invite_hint(host_fp, "");
  engine.start(utf8_to_wide(address), L"wrong", false, true);
  ASSERT_TRUE(log.wait_finished());
  EXPECT_EQ(connected_states(), 1);
  EXPECT_FALSE(host.fired(18, from));
}

}  // namespace
