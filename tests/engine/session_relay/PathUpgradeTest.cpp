// The path upgrades a relayed session asks for, against the scripted host
// reached through the relay fixture on loopback: the TCP punch announcement
// and when there is none, and which relay tickets are taken. The punch itself
// needs the LAN namespace run (engine_reach_lan).
#include <gtest/gtest.h>

#include "core/base/Hex.h"
#include "core/base/Text.h"
#include "core/relay/RelayDial.h"
#include "core/store/DevicePrefs.h"
#include "core/store/Settings.h"
#include "engine/session/SessionEngine.h"
#include "support/FakeRelay.h"
#include "support/LogCapture.h"
#include "support/SessionHost.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

constexpr int kSlowMs = 60000;  // a safety net for steps that take seconds on a loaded machine

// A host offering direct UDP (0x400) and the TCP punch (0x2000000).
constexpr const char* kUpgradingHost = "hello:3:scripted host:0x2000400;state";

size_t count_of(const std::vector<json>& lines, uint32_t type, int64_t kind = -1) {
  size_t n = 0;
  for (const json& l : lines)
    n += l.value("event", "") == "message" && l.value("type", 0u) == type && (kind < 0 || l.value("kind", -1) == kind);
  return n;
}

// A relayed session to a scripted host, run with the switches of one case.
class RelayedUpgrades : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::use_ui_dispatcher();
    set_relay_443_first_until(0);
  }
  void TearDown() override {
    if (engine) engine->stop();
    kvtest::drain_ui();
    log.reset();
    engine.reset();
    host.reset();
    controller.reset();
    relay.reset();
    DevicePrefs::instance().set_bool(kCode, "relay_only", 0);
    Settings settings = load_settings();
    settings.proxy_type = 0;
    save_settings(settings);
  }
  // Connects through the relay fixture and waits for the host's admission.
  void connect(const std::string& script) {
    relay = std::make_unique<kvtest::FakeRelay>();
    ASSERT_TRUE(relay->ok());
    controller = std::make_unique<kvtest::ControllerSetup>(relay->text());
    host = std::make_unique<kvtest::SessionHost>(kvtest::SessionHostOptions{
        .key_file = dir() / L"host.key", .script = script, .relay = relay->text(), .device = kCode});
    ASSERT_TRUE(host->ok());
    engine = std::make_unique<SessionEngine>();
    log = std::make_unique<kvtest::EngineLog>(*engine);
    engine->start(utf8_to_wide(kCode), L"", false, false);
    ASSERT_TRUE(log->wait_connected(kSlowMs));
  }
  // Passes of the engine, each with a second of its time gone by: P2P's and
  // the punch's rules count these seconds rather than real ones.
  bool more_passes(size_t n) { return kvtest::more_passes(clock, lines, n); }
  bool p2p_gave_up(size_t n) { return kvtest::passes_until(clock, lines, kGaveUp, n); }

  static constexpr const char* kCode = "577215664";
  static constexpr const char* kGaveUp = "p2p: not through after";
  kvtest::JumpClock clock;
  kvtest::EnvOverride attest_{L"KELVARON_RELAY_ATTEST_PUB", utf8_to_wide(kvtest::fixture_attest_key())};
  kvtest::EnvOverride no_tunnel_{L"KELVARON_RELAY_WS", L"off"};
  kvtest::LogCapture lines;
  // The host's key, one for every case and test: the controller pins it for
  // the device code once per process.
  static kvtest::TempDir& dir() {
    static kvtest::TempDir d;
    return d;
  }
  std::unique_ptr<kvtest::FakeRelay> relay;
  std::unique_ptr<kvtest::ControllerSetup> controller;
  std::unique_ptr<kvtest::SessionHost> host;
  std::unique_ptr<SessionEngine> engine;
  std::unique_ptr<kvtest::EngineLog> log;
};

TEST_F(RelayedUpgrades, AfterP2pGaveUpOneTcpPunchWithTheAddressTheRelaySaw) {
  connect(kUpgradingHost);
  ASSERT_TRUE(p2p_gave_up(1));
  ASSERT_TRUE(host->wait_message(17, -1, kSlowMs));
  const std::string text = lines.text();
  EXPECT_LT(text.find(kGaveUp), text.find("tcp punch: UDP did not get through"));
  ASSERT_TRUE(more_passes(2));
  const std::vector<json> all = host->lines();
  ASSERT_EQ(count_of(all, 17), 1u);
  for (const json& l : all) {
    if (l.value("type", 0u) != 17u) continue;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(from_hex(l.value("hex", ""), &payload));
    const std::string punch(payload.begin(), payload.end());
    EXPECT_EQ(punch.rfind("127.0.0.1:", 0), 0u) << punch;
    EXPECT_EQ(punch.back(), '\n');
    EXPECT_EQ(punch.find('\n'), punch.size() - 1) << "one candidate";
  }
}

TEST_F(RelayedUpgrades, NoPunchRelayOnlyBehindAProxyOrSwitchedOff) {
  struct Case {
    const char* name;
    std::function<void()> set_up;
    bool p2p;  // whether P2P runs (and so first gives up)
  };
  std::unique_ptr<kvtest::EnvOverride> switched_off;
  const Case cases[] = {
      {"relay only", [] { DevicePrefs::instance().set_bool(kCode, "relay_only", 1); }, false},
      {"behind a proxy",
       [] {
         Settings settings = load_settings();
         settings.proxy_type = 2;
         settings.proxy_host = "127.0.0.1";
         settings.proxy_port = kvtest::net_socks_port();
         save_settings(settings);
       },
       true},
      {"KELVARON_NO_TCP_PUNCH=1",
       [&] { switched_off = std::make_unique<kvtest::EnvOverride>(L"KELVARON_NO_TCP_PUNCH", L"1"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    const size_t asked_before = lines.count("tcp punch:");
    const size_t gave_up_before = lines.count(kGaveUp);
    c.set_up();
    connect(kUpgradingHost);
    if (c.p2p) {
      ASSERT_TRUE(p2p_gave_up(gave_up_before + 1));
    }
    ASSERT_TRUE(more_passes(c.p2p ? 2 : 8));
    EXPECT_EQ(count_of(host->lines(), 17), 0u);
    EXPECT_EQ(lines.count("tcp punch:"), asked_before);
    switched_off.reset();
  }
}

// A ticket for a port of 0 is no ticket; one with a port is taken once P2P
// gave up.
TEST_F(RelayedUpgrades, RelayTicketsWithAndWithoutAPort) {
  const std::string token(32, 'a');
  struct Case {
    const char* port_hex;
    bool taken;
  };
  for (const Case& c : {Case{"0000", false}, Case{"0d96", true}}) {
    SCOPED_TRACE(c.port_hex);
    TearDown();
    const size_t gave_up_before = lines.count(kGaveUp);
    const size_t taken_before = lines.count("udp relay: the host set it up");
    connect(std::string(kUpgradingHost) + ";msg:18:" + c.port_hex + token);
    ASSERT_TRUE(p2p_gave_up(gave_up_before + 1));
    if (c.taken) {
      EXPECT_TRUE(lines.wait_for("udp relay: the host set it up, punching through 127.0.0.1:3478", taken_before + 1));
    } else {
      ASSERT_TRUE(more_passes(2));
      EXPECT_EQ(lines.count("udp relay: the host set it up"), taken_before);
    }
  }
}

}  // namespace
