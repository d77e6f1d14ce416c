// The host engine's relay side against the relay fixture: registration with
// the relays of the settings and of the server's list, the state the
// interface sees, pairing by device code, and the device-code job.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/Text.h"
#include "support/FakeRelay.h"
#include "support/HostHarness.h"
#include "support/LinkTestSupport.h"

namespace kvtest {
namespace {

using nlohmann::json;

bool first_is(const json& args, int value) { return args.is_array() && !args.empty() && args[0] == value; }

std::vector<int> relay_states(HostProgram& host) {
  std::vector<int> states;
  for (const json& e : host.process.events())
    if (e.contains("signal") && e["signal"] == 3) states.push_back(e["args"][0].get<int>());
  return states;
}

size_t log_count(HostProgram& host, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : host.process.logs())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

class HostRelay : public ::testing::Test {
 protected:
  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  SmallScreen small_screen_;  // no test here looks at the host's picture
};

TEST_F(HostRelay, RelayOffMeansNoRegistrarAndState0) {
  FakeRelay relay;
  ASSERT_TRUE(relay.ok());
  HostProgram host;
  host.settings({{"relay", 0}, {"relay_server", relay.text()}});
  ASSERT_TRUE(host.start());
  ASSERT_FALSE(host.signal(3).empty());
  EXPECT_EQ(relay_states(host), std::vector<int>{0});
  EXPECT_FALSE(host.process.wait_log("relay registrar started", 500));
  EXPECT_EQ(relay.count_received("REG"), 0u);
}

TEST_F(HostRelay, RegistersWithTheFixtureAndAStoppedRegistrarStaysSilent) {
  FakeRelay relay;
  ASSERT_TRUE(relay.ok());
  HostProgram host;
  host.settings({{"relay", 1}, {"relay_server", relay.text()}});
  ASSERT_TRUE(host.start());
  ASSERT_FALSE(host.signal(3, [](const json& a) { return first_is(a, 2); }, kSlowMs).empty());
  // Connecting from the start, then the registrar's own reports.
  const std::vector<int> seen = relay_states(host);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), 2);
  for (int s : seen) EXPECT_TRUE(s == 1 || s == 2) << s;
  EXPECT_TRUE(host.process.wait_log("relay registrar started (server=" + relay.text() + ")"));
  const std::string code = host.device_code();
  ASSERT_TRUE(relay.wait_for([&](FakeRelay& r) { return r.state()["regs"].contains(code); }));

  host.command({{"cmd", "stop"}});
  ASSERT_FALSE(host.process.wait_for("stopped", kSlowMs).empty());
  // Once the relay saw the registration go, nothing of the old run may
  // still reach the interface.
  ASSERT_TRUE(relay.wait_for([&](FakeRelay& r) { return !r.state()["regs"].contains(code); }));
  host.command({{"cmd", "watch_video_queue"}});  // a round trip through the UI thread
  ASSERT_FALSE(host.process.wait_for("video_queue", kSlowMs).empty());
  const std::vector<int> states = relay_states(host);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), 0);
}

// The built-in relay is the fixture here; the server's relay list comes from
// the fixture's own HTTP port.
class RelayList : public HostRelay {
 protected:
  void start_with(const json& stored, const json& listed, bool builtin) {
    ASSERT_TRUE(relay.ok());
    relay.set({{"relays_reply", json{{"relays", listed}}.dump()}});
    host.settings({{"relay", 1}, {"relay_server", relay.text()}});
    if (builtin) host.extra_args = L"--builtin-relay " + kelvaron::utf8_to_wide(relay.text());
    host.api_base = "http://127.0.0.1:" + std::to_string(relay.ws_port());
    if (!stored.is_null()) write_file(relays_json(), json{{"relays", stored}}.dump());
    ASSERT_TRUE(host.start());
    ASSERT_FALSE(host.signal(3, [](const json& a) { return first_is(a, 2); }, kSlowMs).empty());
  }
  std::wstring relays_json() { return host.profile_dir() + L"\\relays.json"; }
  bool list_fetched() {
    return relay.wait_for([](FakeRelay& r) {
      for (const json& e : r.log())
        if (e.value("l", "") == "GET /api/v1/relays") return true;
      return false;
    });
  }

  FakeRelay relay;
  HostProgram host;
};

TEST_F(RelayList, TheSameListChangesNothing) {
  start_with(json::array({relay.text()}), json::array({relay.text()}), true);
  const std::string before = read_file(relays_json());
  ASSERT_TRUE(list_fetched());
  host.command({{"cmd", "watch_video_queue"}});
  ASSERT_FALSE(host.process.wait_for("video_queue", kSlowMs).empty());
  EXPECT_EQ(read_file(relays_json()), before);
  EXPECT_EQ(log_count(host, "relay: the server lists"), 0u);
  EXPECT_EQ(relay.count_received("REG"), 1u);
}

TEST_F(RelayList, OneRelayMoreRewritesTheListAndRegistersOnceMore) {
  const std::string extra = "127.0.0.1:" + std::to_string(closed_port());
  start_with(json::array({relay.text()}), json::array({relay.text(), extra}), true);
  ASSERT_TRUE(host.process.wait_log("relay: the server lists 2 relay(s), registering with the new list"));
  const json stored = json::parse(read_file(relays_json()), nullptr, false);
  EXPECT_EQ(stored["relays"], json::array({relay.text(), extra}));
  // The registrar of the first list may be stopped before it registered:
  // what counts is a registration by the one started with the new list.
  const std::string restarted = "relay registrar started (server=" + relay.text() + "," + extra + ")";
  ASSERT_TRUE(host.process.wait_log(restarted));
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<std::string> lines = host.process.logs();
        const auto from = std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string& l) { return l.find(restarted) != std::string::npos; });
        return std::any_of(from, lines.end(), [&](const std::string& l) {
          return l.find("relay: registered " + host.device_code() + " at " + relay.text()) != std::string::npos;
        });
      },
      kSlowMs));
  EXPECT_TRUE(relay.state()["regs"].contains(host.device_code()));
  EXPECT_EQ(log_count(host, "relay: the server lists"), 1u);
}

TEST_F(RelayList, ACustomRelayNeverAsks) {
  start_with(json(), json::array({relay.text(), "127.0.0.1:1"}), false);
  host.command({{"cmd", "watch_video_queue"}});
  ASSERT_FALSE(host.process.wait_for("video_queue", kSlowMs).empty());
  for (const json& e : relay.log()) EXPECT_NE(e.value("l", ""), "GET /api/v1/relays");
  EXPECT_FALSE(file_exists(relays_json()));
}

TEST_F(HostRelay, DeviceCodeJobBacksOffUntilStopped) {
  HostProgram host;
  host.settings({{"relay", 1}, {"relay_server", "127.0.0.1:" + std::to_string(closed_port())}});
  host.api_base = "http://127.0.0.1:" + std::to_string(closed_port());
  host.extra_args = L"--code-waits 8";
  ASSERT_TRUE(host.start());
  auto waits = [&] {
    std::vector<int64_t> ms;
    for (const json& e : host.process.events())
      if (e.value("event", "") == "code_wait") ms.push_back(e["ms"].get<int64_t>());
    return ms;
  };
  ASSERT_TRUE(eventually([&] { return waits().size() >= 9; }, kSlowMs));
  EXPECT_EQ(waits(), (std::vector<int64_t>{5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000}));
  // The ninth wait is a real ten minutes: stopping must cut it short.
  host.command({{"cmd", "stop"}});
  EXPECT_FALSE(host.process.wait_for("stopped", kSlowMs).empty());
}

TEST_F(HostRelay, DeviceCodeRefusalEndsTheJob) {
  HostProgram host;
  host.server->script("POST /api/v1/devices/register", json{{"status", 403}, {"body", {{"code", "forbidden"}}}});
  host.settings({{"relay", 1}, {"relay_server", "127.0.0.1:" + std::to_string(closed_port())}});
  host.extra_args = L"--code-waits 8";
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.server->wait_requests("POST /api/v1/devices/register", 1));
  host.command({{"cmd", "stop"}});
  ASSERT_FALSE(host.process.wait_for("stopped", kSlowMs).empty());
  for (const json& e : host.process.events()) EXPECT_NE(e.value("event", ""), "code_wait");
  EXPECT_EQ(host.server->requests("POST /api/v1/devices/register").size(), 1u);
}

// A controller that asks the relay for the host's device code.
TEST_F(HostRelay, ControllerByDeviceCodeIsServedThroughTheRelay) {
  FakeRelay relay;
  ASSERT_TRUE(relay.ok());
  HostProgram host;
  host.settings({{"relay", 1}, {"relay_server", relay.text()}});
  ASSERT_TRUE(host.start());
  ASSERT_FALSE(host.signal(3, [](const json& a) { return first_is(a, 2); }, kSlowMs).empty());
  Controller controller;
  controller.await_host_ms = kSlowMs;
  ASSERT_TRUE(controller.connect_relay(relay.text(), host.device_code(), host.password()));
  controller.hello();
  const json authorized = host.signal(4, nullptr, kSlowMs);
  ASSERT_FALSE(authorized.empty());
  EXPECT_EQ(authorized["args"][1], "relay");
  const json facts = host.signal(5, nullptr, kSlowMs);
  ASSERT_FALSE(facts.empty());
  EXPECT_EQ(facts["args"][0]["route"], 3);
  EXPECT_EQ(facts["args"][0]["address"], "");
  EXPECT_TRUE(host.process.wait_log("serving: route=relay admitted=temp_code resumed=0"));
}

// The route a relayed attempt is counted under carries the source the relay
// reported, and nothing when it reported none.
TEST_F(HostRelay, RouteTextFollowsTheReportedSource) {
  struct Case {
    const char* from;
    bool with_route;
  };
  for (const Case& c : {Case{"same", true}, Case{"none", false}}) {
    SCOPED_TRACE(c.from);
    FakeRelay relay(json{{"from", c.from}});
    ASSERT_TRUE(relay.ok());
    HostProgram host;
    host.settings({{"relay", 1}, {"relay_server", relay.text()}});
    ASSERT_TRUE(host.start());
    ASSERT_FALSE(host.signal(3, [](const json& a) { return first_is(a, 2); }, kSlowMs).empty());
    // The wrong code must reach the host's check: the controller's handshake
    // time-outs start once the host has taken the relayed connection.
    Controller controller;
    controller.await_host_ms = kSlowMs;
    controller.connect_relay(relay.text(), host.device_code(), "wrong-code");
    ASSERT_TRUE(host.process.wait_log("bad access code from relay"));
    std::string line;
    for (const std::string& l : host.process.logs())
      if (l.find("bad access code from relay") != std::string::npos) line = l;
    EXPECT_EQ(line.find("(relay:" + relay.text() + ":") != std::string::npos, c.with_route) << line;
  }
}

}  // namespace
}  // namespace kvtest
