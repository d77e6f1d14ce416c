// Reaching a host on the LAN and moving a relayed session onto a punched TCP
// connection: the host test program, link_peer and the controller's own
// SessionEngine paired by the relay fixture. These need private addresses and
// a network where resets to a simultaneous open are dropped, so they run only
// in the namespace of tests/fixtures/lan/run.sh, where the relay fixture
// listens on kLanPeer: an address of the loopback device, which the adapter
// list does not show, so that to the host every peer there is another
// computer of the LAN. That run lets no UDP through between the namespace's
// addresses: P2P gives up and the TCP punch is what is left.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/base/Text.h"
#include "core/net/Net.h"
#include "core/relay/RelayDial.h"
#include "engine/session/SessionEngine.h"
#include "support/FakeRelay.h"
#include "support/HostHarness.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

namespace kvtest {
namespace {

using kelvaron::SessionEngine;
using kelvaron::utf8_to_wide;
using nlohmann::json;

constexpr const char* kLanPeer = "10.77.0.9";

// Refuses to run anywhere but in the LAN namespace run.
class NamespaceGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    kelvaron::net_startup();
    bool inside = kelvaron::get_env("KELVARON_LAN_NAMESPACE") == "1" && relay_host() == kLanPeer;
    for (const std::string& a : kelvaron::local_ipv4_addresses()) inside = inside && a.compare(0, 8, "10.77.0.") == 0;
    if (!inside) {
      fprintf(stderr, "engine_reach_lan_tests: these run only in the namespace of tests/fixtures/lan/run.sh\n");
      fflush(stderr);
      std::_Exit(2);
    }
  }
};

// The controller engine finds its hosts through the relay only, and one data
// folder serves the whole run.
[[maybe_unused]] const bool kNoLan = SetEnvironmentVariableW(L"KELVARON_NO_LAN", L"1");
[[maybe_unused]] ::testing::Environment* const kGuard = ::testing::AddGlobalTestEnvironment(new NamespaceGuard);
[[maybe_unused]] ::testing::Environment* const kProfile =
    ::testing::AddGlobalTestEnvironment(one_profile_per_executable());

bool first_is(const json& args, int value) { return args.is_array() && !args.empty() && args[0] == value; }

size_t lines_with(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

// The controller of another computer of the LAN is served on the LAN route,
// and its port forwards reach targets on the LAN only while "tunnel_lan" is
// on: read at start, and again when the settings are reloaded.
TEST(LanRoute, AControllerFromAnotherComputerOfTheLanAndItsForwards) {
  EnvOverride silent(L"KELVARON_LAN_SILENT", L"1");
  HostProgram host;
  host.settings({{"tunnel_lan", 1}});
  ASSERT_TRUE(host.start());
  Controller controller;
  controller.host_address = kLanPeer;
  ASSERT_TRUE(controller.connect(host.port, kLanPeer, host.password()));
  controller.hello();
  const json facts = host.signal(5, nullptr, kSlowMs);
  ASSERT_FALSE(facts.empty());
  EXPECT_EQ(facts["args"][0]["route"], 1);
  EXPECT_EQ(facts["args"][0]["address"], kLanPeer);
  EXPECT_TRUE(host.process.wait_log("serving: route=lan admitted=temp_code resumed=0"));

  uint16_t port = 0;
  const SOCKET target = listen_ipv4("10.77.0.1", 4, &port);
  ASSERT_NE(target, INVALID_SOCKET);
  const std::string text = "10.77.0.1:" + std::to_string(port);
  constexpr uint32_t kTunnel = static_cast<uint32_t>(kelvaron::PacketType::Tunnel);
  // The host's answer to the open of channel `id`: its subtype and reason.
  auto answer = [&](uint32_t id) {
    controller.process.send({{"cmd", "send"}, {"type", kTunnel}, {"a", id}, {"sub", 0}, {"text", text}});
    const json e = controller.process.wait_event(
        [&](const json& m) { return m.value("event", std::string()) == "message" && m.value("type", 0u) == kTunnel &&
                                    m.value("a", 0u) == id && m.value("sub", 0u) != 3; },
        kSlowMs);
    return std::make_pair(e.value("sub", 99u), e.value("b", 99u));
  };
  EXPECT_EQ(answer(1), std::make_pair(1u, 0u)) << "opened";

  ASSERT_TRUE(host.save_settings({{"tunnel_lan", 0}}));
  const size_t from = host.process.event_count();
  ASSERT_TRUE(host.command({{"cmd", "reload"}}));
  ASSERT_FALSE(host.process.wait_for("reloaded", kSlowMs, from).empty());
  EXPECT_EQ(answer(2), std::make_pair(4u, 3u)) << "closed as not allowed";
  EXPECT_TRUE(host.process.wait_log("tunnel 2: the controller asked for " + text + ", refused (reason 3)"));
  closesocket(target);
}

// A host registered at the relay fixture and the controller's engine that
// reaches it there by device code and password.
class Punch : public ::testing::Test {
 protected:
  void SetUp() override {
    use_ui_dispatcher();
    kelvaron::set_relay_443_first_until(0);
  }

  void start_host(const json& settings = json::object()) {
    ASSERT_TRUE(relay->ok());
    host.settings({{"relay", 1}, {"relay_server", relay->text()}});
    host.settings(settings);
    ASSERT_TRUE(host.start());
    ASSERT_FALSE(host.signal(3, [](const json& a) { return first_is(a, 2); }, kSlowMs).empty());
  }
  void connect(SessionEngine& engine, EngineLog& log, const std::string& password) {
    engine.start(utf8_to_wide(host.device_code()), utf8_to_wide(password), false, false);
    ASSERT_TRUE(log.wait_connected(kSlowMs));
    // Served through the relay first.
    ASSERT_FALSE(wait_facts([](const json& f) { return f["route"] == 3; }).empty());
  }
  // The first serving facts `match` accepts, pumping the UI thread meanwhile.
  json wait_facts(const std::function<bool(const json&)>& match, size_t from = 0) {
    json found;
    pump_ui_until(
        [&] {
          found = host.signal(5, [&](const json& a) { return match(a[0]); }, 0, from);
          return !found.empty();
        },
        kSlowMs);
    return found.empty() ? found : found["args"][0];
  }
  bool host_logged(const std::string& text) {
    return pump_ui_until([&] { return host.process.has_log(text); }, kSlowMs);
  }

  EnvOverride attest_{L"KELVARON_RELAY_ATTEST_PUB", utf8_to_wide(fixture_attest_key())};
  EnvOverride no_tunnel_{L"KELVARON_RELAY_WS", L"off"};
  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  std::unique_ptr<FakeRelay> relay;
  HostProgram host;
  LogCapture lines;
};

TEST_F(Punch, TheRelayedSessionMovesOntoThePunchedConnection) {
  relay = std::make_unique<FakeRelay>();
  start_host();
  ControllerSetup setup(relay->text());
  SessionEngine engine;
  EngineLog log(engine);
  // The temporary code: the move is no end of the session, which would renew it.
  connect(engine, log, host.password());

  // P2P gives up; the controller asks for the punch and the host answers.
  ASSERT_TRUE(host_logged("tcp punch: the controller asks for a direct TCP connection"));
  ASSERT_TRUE(host_logged("tcp punch: the controller moves the session onto the direct TCP connection"));
  const size_t moved = host.process.event_count();
  // The relayed link was closed with that line; the punched socket is
  // adopted and the controller admitted again as "resumed".
  const json resumed = wait_facts([](const json& f) { return f["admitted"] == "resumed"; }, moved);
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed["route"], 1);
  EXPECT_EQ(resumed["address"], kLanPeer);
  EXPECT_EQ(resumed["resumed"], true);
  EXPECT_TRUE(host_logged("serving: route=lan admitted=resumed resumed=1"));
  EXPECT_FALSE(host.process.has_log("nothing to hand over"));

  EXPECT_TRUE(lines.wait_for("tcp punch: the session now runs on the direct TCP connection"));
  EXPECT_TRUE(pump_ui_until([&] { return log.saw_status(L"正在切换到直连…"); }));
  // One announcement each way.
  EXPECT_EQ(lines_with(host.process.logs(), "tcp punch: the controller asks"), 1u);
  EXPECT_EQ(lines.count("tcp punch: UDP did not get through, trying a direct TCP connection"), 1u);

  engine.stop();
  ASSERT_TRUE(drain_ui());
  EXPECT_EQ(log.reconnects, 0) << "a move is no reconnect";
  for (const std::wstring& s : log.statuses) EXPECT_EQ(s.find(L"正在重连"), std::wstring::npos);
}

// The host's WHOAMI is answered with the address of another host, which the
// controller's punch then reaches: another identity (with the same fixed
// password), which gets no session there; the session comes back through
// the relay as "resumed". (After that the upgrades start over, so a later,
// real punch may still move it.)
TEST_F(Punch, AnImpostorOnThePunchedSocketIsRefused) {
  const json fixed = {{"password_enc", HostProgram::protect("Fixed4242")}, {"auth_mode", 0}};
  HostProgram impostor;
  impostor.settings(fixed);
  ASSERT_TRUE(impostor.start());
  relay = std::make_unique<FakeRelay>(
      json{{"answers", {{"WHOAMI", {"@normal", "YOU " + std::string(kLanPeer) + ":" + std::to_string(impostor.port)}}}}});
  start_host(fixed);
  ControllerSetup setup(relay->text());
  SessionEngine engine;
  EngineLog log(engine);
  connect(engine, log, "Fixed4242");

  ASSERT_TRUE(host_logged("tcp punch: the controller moves the session onto the direct TCP connection"));
  const size_t moved = host.process.event_count();
  EXPECT_TRUE(lines.wait_for("tcp punch: no handshake on the direct connection, reconnecting the usual way", 1,
                             kSlowMs));
  EXPECT_TRUE(impostor.signal(0, [](const json& a) { return first_is(a, 3); }, 0).empty()) << "the impostor never serves";
  // Nothing came on the host's own punched socket; the controller is back
  // through the relay, resuming its session (whether the host's hand-over
  // window ran out first depends on timing).
  const json resumed = wait_facts([](const json& f) { return f["admitted"] == "resumed"; }, moved);
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed["route"], 3);
  engine.stop();
  ASSERT_TRUE(drain_ui());
}

}  // namespace
}  // namespace kvtest
