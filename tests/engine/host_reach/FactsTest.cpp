// Serving facts and the routes they name, the served-peers list, and the
// relayed session's upgrades: the UDP relay and the TCP punch policy.
#include <gtest/gtest.h>

#include "core/relay/UdpRelay.h"
#include "engine/host/HostEngine.h"
#include "engine/host/PunchTarget.h"
#include "engine/host/ServedPeers.h"
#include "support/FakeRelay.h"
#include "support/HostHarness.h"

namespace kvtest {
namespace {

using kelvaron::ServedPeers;
using nlohmann::json;

bool first_is(const json& args, int value) { return args.is_array() && !args.empty() && args[0] == value; }

TEST(RouteNames, EveryKindAndTheRest) {
  const char* names[] = {"loopback", "lan", "internet", "relay", "relay+udp", "p2p", "relay-udp"};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(kelvaron::route_name(i), names[i]);
  EXPECT_STREQ(kelvaron::route_name(7), "?");
  EXPECT_STREQ(kelvaron::route_name(-1), "?");
}

TEST(PunchWire, CandidateTextAndTicketPayload) {
  EXPECT_EQ(kelvaron::punch_candidate_text("203.0.113.5", 40001), "203.0.113.5:40001\n");
  EXPECT_EQ(kelvaron::punch_candidate_text("2001:db8::1", 40001), "[2001:db8::1]:40001\n");
  EXPECT_EQ(kelvaron::punch_candidate_text("", 40001), "");
  EXPECT_EQ(kelvaron::punch_candidate_text("203.0.113.5", 0), "");
  std::array<uint8_t, 16> ticket{};
  ticket.fill(0xAB);
  const kelvaron::Packet p = kelvaron::make_udp_relay_ticket(3478, ticket);
  EXPECT_EQ(p.type, 18u);
  ASSERT_EQ(p.payload.size(), 18u);
  EXPECT_EQ(p.payload[0], 0x0D);
  EXPECT_EQ(p.payload[1], 0x96);
  EXPECT_EQ(p.payload[17], 0xAB);
}

TEST(ServedPeersList, UpsertKindsChangesAndRejections) {
  ServedPeers peers;
  EXPECT_FALSE(peers.upsert(0, true, 0, L"a", L"d", 1, 2, 3, 1, L"l"));
  EXPECT_FALSE(peers.upsert(0x4000000000000000ull, true, 0, L"a", L"d", 1, 2, 3, 1, L"l"));
  struct Case {
    bool b;
    uint8_t c;
    uint32_t kind;
  };
  uint64_t id = 1;
  for (const Case& k : {Case{true, 0, 2}, Case{true, 1, 1}, Case{false, 1, 0}, Case{false, 0, 3}}) {
    ASSERT_TRUE(peers.upsert(id, k.b, k.c, L"n", L"d", 1, 2, 4, 7, L"l"));
    EXPECT_EQ(peers.entries().back().kind, k.kind) << id;
    EXPECT_EQ(peers.entries().back().status, 2);
    ++id;
  }
  // The same values again: no change; a new last time: updated in place.
  EXPECT_FALSE(peers.upsert(1, true, 0, L"other name", L"d", 1, 2, 4, 7, L"other"));
  EXPECT_TRUE(peers.upsert(1, true, 0, L"other name", L"d", 1, 9, 5, 7, L"other"));
  EXPECT_EQ(peers.entries().size(), 4u);
  EXPECT_EQ(peers.entries()[0].last, 9u);
  EXPECT_EQ(peers.entries()[0].status, 3);
  EXPECT_EQ(peers.entries()[0].name, L"n") << "name and label stay";
  // The same id under another key is another entry.
  EXPECT_TRUE(peers.upsert(1, true, 0, L"n", L"d", 1, 2, 4, 8, L"l"));
  EXPECT_EQ(peers.entries().size(), 5u);

  peers.append(0, L"x", L"y", 50, 1, L"z");
  peers.append(1, L"x", L"y", 51, 1, L"z");
  EXPECT_EQ(peers.entries()[5].id, 0x4000000000000001ull);
  EXPECT_EQ(peers.entries()[6].id, 0x4000000000000002ull);
  EXPECT_EQ(peers.entries()[5].kind, 5u);
  EXPECT_EQ(peers.entries()[6].kind, 4u);
  EXPECT_EQ(peers.entries()[6].status, 1);
}

TEST(ServedPeersList, TrimDropsTheOldestWithAStatusFirst) {
  ServedPeers peers;
  // 199 entries of status 0, with one of status 1 in the middle.
  for (uint64_t id = 1; id <= 200; ++id) ASSERT_TRUE(peers.upsert(id, true, 0, L"n", L"", 0, 0, id == 50 ? 3 : 0, 0, L""));
  ASSERT_EQ(peers.entries().size(), 200u);
  ASSERT_TRUE(peers.upsert(201, true, 0, L"n", L"", 0, 0, 0, 0, L""));
  ASSERT_EQ(peers.entries().size(), 200u);
  for (const auto& e : peers.entries()) EXPECT_NE(e.id, 50u);
  EXPECT_EQ(peers.entries().front().id, 1u);
  // All of status 0: the oldest goes.
  ASSERT_TRUE(peers.upsert(202, true, 0, L"n", L"", 0, 0, 0, 0, L""));
  EXPECT_EQ(peers.entries().front().id, 2u);
  EXPECT_EQ(peers.entries().back().id, 202u);
}

TEST(ServedPeersList, KindTest) {
  struct Case {
    uint32_t kind;
    uint64_t a, b;
    bool shown;
  };
  const Case cases[] = {{0, 2, 0, true},  {0, 1, 5, false}, {11, 2, 0, true}, {2, 0, 0, true},  {8, 0, 0, true},
                        {12, 1, 1, true}, {12, 1, 0, false}, {4, 9, 9, false}, {13, 9, 9, false}};
  for (const Case& c : cases) EXPECT_EQ(kelvaron::served_kind_test(c.kind, c.a, c.b), c.shown) << c.kind;
}

class ServedSession : public ::testing::Test {
 protected:
  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  SmallScreen small_screen_;  // no test here looks at the host's picture
};

TEST_F(ServedSession, ALoopbackControllerAndTheAdministratorsKick) {
  HostProgram host;
  host.server->script("POST /api/v1/connect/verify",
                      json{{"status", 200}, {"body", {{"ok", true}, {"session_id", 41}}}});
  host.server->script("POST /api/v1/connect/heartbeat", json{{"body", {{"kick", {41}}}}, {"sticky", true}});
  // The heartbeat that carries the kick comes only when the test moves the
  // clock: the reporter follows the admission clock, which stands still.
  ASSERT_TRUE(host.start("never", 0, {{"cmd", "report_on_clock"}}));
  host.command({{"cmd", "freeze_clock"}, {"on", true}});
  ASSERT_FALSE(host.process.wait_for("frozen", kSlowMs).empty());
  Controller controller;
  ASSERT_TRUE(controller.connect(host.port, "", host.password()));
  controller.hello();
  const json facts = host.signal(5, nullptr, kSlowMs);
  ASSERT_FALSE(facts.empty());
  const json& f = facts["args"][0];
  EXPECT_EQ(f["route"], 0);
  EXPECT_EQ(f["address"], "127.0.0.1");
  EXPECT_EQ(f["admitted"], "temp_code");
  EXPECT_EQ(f["route_only"], false);
  EXPECT_EQ(f["short_fp"].get<std::string>().size(), 19u);
  EXPECT_TRUE(host.process.wait_log("serving: route=loopback admitted=temp_code resumed=0"));

  ASSERT_TRUE(host.process.wait_log("session report: server session 41 started"));
  host.command({{"cmd", "advance"}, {"ms", kelvaron::kHeartbeatPeriodMs}});
  ASSERT_FALSE(host.process.wait_for("advanced", kSlowMs).empty());
  const json end = controller.end_session(kSlowMs);
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end.value("value", 0), 21);
  EXPECT_FALSE(host.signal(11, [](const json& a) { return !a.empty() && a[0] == "连接已被管理员断开"; }, kSlowMs).empty());
  EXPECT_TRUE(host.process.wait_log("session report: an administrator ended this session"));
  const std::vector<json> beats = host.server->requests("POST /api/v1/connect/heartbeat");
  ASSERT_FALSE(beats.empty());
  EXPECT_NE(beats[0].value("body", "").find("direct"), std::string::npos) << beats[0].dump();
}

// A relayed session with the fixture as its relay.
class RelayedSession : public ServedSession {
 protected:
  // `before`: one host command before the engine starts.
  void serve(const json& relay_opts, uint32_t hello_flags, const json& settings = json::object(),
             const json& before = nullptr) {
    relay = std::make_unique<FakeRelay>(relay_opts);
    ASSERT_TRUE(relay->ok());
    host.settings({{"relay", 1}, {"relay_server", relay->text()}});
    host.settings(settings);
    ASSERT_TRUE(host.start("never", 0, before));
    ASSERT_FALSE(host.signal(3, [](const json& a) { return first_is(a, 2); }, kSlowMs).empty());
    controller.await_host_ms = kSlowMs;
    ASSERT_TRUE(controller.connect_relay(relay->text(), host.device_code(), host.password()));
    controller.hello(hello_flags);
    ASSERT_FALSE(host.signal(0, [](const json& a) { return first_is(a, 3); }, kSlowMs).empty());
  }
  bool logged(const std::string& text) {
    for (const std::string& line : host.process.logs())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<FakeRelay> relay;
  HostProgram host;
  Controller controller;
};

TEST_F(RelayedSession, UdpRelayCarriesTheMediaAndTheRouteFollows) {
  host.server->script("POST /api/v1/connect/verify",
                      json{{"status", 200}, {"body", {{"ok", true}, {"session_id", 42}}}});
  serve(json::object(), 0x8 | 0x4000000, json::object(), {{"cmd", "report_on_clock"}});
  ASSERT_TRUE(host.process.wait_log("udp relay: asking " + relay->text() + " for tickets"));
  const json ticket = controller.message(18, -1, kSlowMs);
  ASSERT_FALSE(ticket.empty());
  EXPECT_EQ(ticket.value("size", 0), 18);
  const json route = host.signal(5, [](const json& a) { return a[0]["route_only"] == true; }, kSlowMs);
  ASSERT_FALSE(route.empty());
  EXPECT_EQ(route["args"][0]["route"], 6);
  EXPECT_TRUE(host.process.wait_log("serving: route=relay-udp"));
  EXPECT_TRUE(relay->wait_for([](FakeRelay& r) {
    const json udp = r.state()["udp"];
    return udp.size() == 1 && udp[0]["forwarded"][0] > 0 && udp[0]["forwarded"][1] > 0;
  }));
  host.command({{"cmd", "advance"}, {"ms", kelvaron::kHeartbeatPeriodMs}});
  ASSERT_TRUE(host.server->wait_requests("POST /api/v1/connect/heartbeat", 1, kSlowMs));
  const std::vector<json> beats = host.server->requests("POST /api/v1/connect/heartbeat");
  EXPECT_NE(beats.back().value("body", "").find("relay"), std::string::npos);
  size_t asked = 0;
  for (const std::string& line : host.process.logs())
    if (line.find("udp relay: asking") != std::string::npos) ++asked;
  EXPECT_EQ(asked, 1u);
}

TEST_F(RelayedSession, NothingThroughADroppingForwarder) {
  serve(json{{"udp_drop", true}}, 0x8 | 0x4000000);
  ASSERT_TRUE(host.process.wait_log("udp relay: got tickets", kSlowMs));
  // The path's time to come up runs on the admission clock.
  host.command({{"cmd", "advance"}, {"ms", kelvaron::kUdpRelayWaitMs}});
  EXPECT_TRUE(host.process.wait_log("udp relay: nothing came through the relay, media stays on TCP", kSlowMs));
  EXPECT_FALSE(logged("serving: route=relay-udp"));
}

// With P2P offered the relay waits for P2P to give up; without the bit, or
// behind a proxy, no tickets are asked for.
TEST_F(RelayedSession, TicketsOnlyWhenWantedAndAfterP2pGaveUp) {
  serve(json::object(), 0x8 | 0x400 | 0x4000000);
  ASSERT_TRUE(host.process.wait_log("udp relay: asking", kSlowMs));
  const std::vector<std::string> lines = host.process.logs();
  size_t gave_up = lines.size(), asked = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (gave_up == lines.size() && lines[i].find("p2p: not through after") != std::string::npos) gave_up = i;
    if (asked == lines.size() && lines[i].find("udp relay: asking") != std::string::npos) asked = i;
  }
  EXPECT_LT(gave_up, asked);
}

TEST_F(RelayedSession, NoTicketsWithoutTheBit) {
  serve(json::object(), 0x8 | 0x400);
  ASSERT_TRUE(host.process.wait_log("p2p: not through after", kSlowMs));
  // Tickets would be asked for in the very pass that gave up; a round trip
  // leaves time for its log line to arrive.
  controller.control(7, 4242);
  EXPECT_FALSE(controller.message(6, 8, kSlowMs).empty());
  EXPECT_FALSE(logged("udp relay:"));
  EXPECT_TRUE(relay->state()["udp"].empty());
}

TEST_F(RelayedSession, BehindAProxyNeitherTicketsNorPunch) {
  serve(json::object(), 0x8 | 0x400 | 0x4000000 | 0x2000000,
        {{"proxy_type", 2}, {"proxy_host", "127.0.0.1"}, {"proxy_port", net_socks_port()}});
  ASSERT_TRUE(host.process.wait_log("udp relay: behind a proxy", kSlowMs));
  controller.process.send({{"cmd", "send"}, {"type", 17}, {"text", "127.0.0.1:40001\n"}});
  EXPECT_TRUE(host.process.wait_log("tcp punch: the controller asks for a direct TCP connection, skipped (behind a proxy)"));
  EXPECT_FALSE(logged("udp relay: asking"));
  EXPECT_TRUE(relay->state()["udp"].empty());
}

// The punch's policy on loopback (the punch itself needs the namespace).
TEST_F(RelayedSession, PunchRequestsAndMovesWithoutAnAttempt) {
  serve(json::object(), 0x8 | 0x2000000);
  // A move without an attempt keeps the session; text without a candidate is ignored.
  controller.control(33, 0);
  controller.process.send({{"cmd", "send"}, {"type", 17}, {"text", "nothing here"}});
  controller.process.send({{"cmd", "send"}, {"type", 17}, {"text", "127.0.0.1:40001\n"}});
  EXPECT_TRUE(host.process.wait_log("tcp punch: the controller asks for a direct TCP connection"));
  EXPECT_FALSE(logged("moves the session onto the direct TCP connection"));
  EXPECT_EQ(host.count(21), 0u);
  size_t asks = 0;
  for (const std::string& line : host.process.logs())
    if (line.find("tcp punch: the controller asks") != std::string::npos) ++asks;
  EXPECT_EQ(asks, 1u);
  // The relay answers WHOAMI with a loopback address: the host sends its candidate.
  const json punch = controller.message(17, -1, kSlowMs);
  ASSERT_FALSE(punch.empty());
  EXPECT_NE(punch.value("text", "").find("127.0.0.1:"), std::string::npos);
  // The controller's address of the relay's kind is dialled; one of no kind
  // a punch can mean is not.
  EXPECT_FALSE(logged("not one a punch may dial"));
  controller.process.send({{"cmd", "send"}, {"type", 17}, {"text", "0.0.0.0:40001\n"}});
  EXPECT_TRUE(host.process.wait_log("tcp punch: the controller's address is not one a punch may dial from here"));
}

// Where a punch may dial: an address literal of the public internet, or of
// the kind the relay saw this host as (a relay on the LAN or this computer);
// never a name, a multicast or unspecified address, and nothing inside the
// host's networks when the relay saw it from outside.
TEST(PunchTargets, OnlyAddressesAPunchCanMean) {
  struct Case {
    const char* peer;
    const char* own;
    bool allowed;
  };
  const Case cases[] = {
      {"203.0.113.9", "198.51.100.7", true},   {"[2001:db8::1]", "198.51.100.7", true},
      {"192.168.1.20", "198.51.100.7", false}, {"10.0.0.5", "198.51.100.7", false},
      {"172.20.0.1", "198.51.100.7", false},   {"100.64.1.1", "198.51.100.7", false},
      {"127.0.0.1", "198.51.100.7", false},    {"[::1]", "198.51.100.7", false},
      {"[::ffff:192.168.1.20]", "198.51.100.7", false}, {"[fd00::5]", "198.51.100.7", false},
      {"169.254.1.1", "169.254.2.2", false},   {"0.0.0.0", "127.0.0.1", false},
      {"224.0.0.251", "198.51.100.7", false},  {"255.255.255.255", "10.0.0.1", false},
      {"[ff02::1]", "198.51.100.7", false},    {"[fe80::1]", "198.51.100.7", false},
      {"printer.lan", "198.51.100.7", false},  {"", "198.51.100.7", false},
      {"127.0.0.1", "127.0.0.1", true},        {"192.168.1.20", "192.168.1.5", true},
      {"172.16.0.1", "10.1.1.1", true},        {"127.0.0.1", "10.1.1.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kelvaron::punch_target_allowed(c.peer, c.own), c.allowed) << c.peer << " from " << c.own;
  }
}

TEST_F(ServedSession, PunchOnADirectSessionIsIgnored) {
  HostProgram host;
  ASSERT_TRUE(host.start());
  Controller controller;
  ASSERT_TRUE(controller.connect(host.port, "", host.password()));
  controller.hello(0x8 | 0x2000000);
  ASSERT_FALSE(host.signal(0, [](const json& a) { return first_is(a, 3); }, kSlowMs).empty());
  controller.process.send({{"cmd", "send"}, {"type", 17}, {"text", "127.0.0.1:40001\n"}});
  controller.control(33, 0);
  const size_t from = host.process.event_count();
  controller.control(15, 0);
  ASSERT_FALSE(host.signal(0, [](const json& a) { return first_is(a, 1); }, kSlowMs, from).empty());
  for (const std::string& line : host.process.logs()) EXPECT_EQ(line.find("tcp punch"), std::string::npos) << line;
}

}  // namespace
}  // namespace kvtest
