// How relays are reached (their own port, a proxy, the WebSocket path with
// its port-443 fallback), which relays there are, and their ranking.
#include <gtest/gtest.h>

#include <thread>

#include "core/base/DataDir.h"
#include "core/net/DeviceCodeClient.h"
#include "core/net/Net.h"
#include "core/relay/RelayClient.h"
#include "core/relay/RelayDial.h"
#include "core/relay/RelayList.h"
#include "core/relay/RelayRegistrar.h"
#include "core/store/Settings.h"
#include "core/base/Text.h"
#include "support/NetTestSupport.h"
#include "support/FakeRelay.h"
#include "support/ProfileScope.h"

using namespace kelvaron;
using kvtest::FakeRelay;
using Opts = nlohmann::json;

namespace {

// A data folder of its own with the given settings.json.
struct WithSettings {
  // The members are constructed before this body runs, so the profile folder exists by the time
  // the file is written into it. The port-443 deadline is shared by the whole process, not kept in
  // this object: a deadline left over from an earlier test would make the first dial here try the
  // tunnel before the relay's own port.
  explicit WithSettings(const std::string& json) {
    kvtest::write_file(profile.dir() + L"\\settings.json", json);
    set_relay_443_first_until(0);
  }
  // Clears the deadline again for tests that never create a WithSettings, also when a failed
  // ASSERT leaves the test early.
  ~WithSettings() { set_relay_443_first_until(0); }
  kvtest::ProfileScope profile;
};

// Asks for a closed port on each call, so a test that needs the same dead address twice has to
// keep the result in a variable.
std::string closed_relay() { return "127.0.0.1:" + std::to_string(kvtest::closed_port()); }

// Drops both the parse result and the error, so it is meant only for text known to be well formed;
// bad text would show up later as a failed dial.
Endpoint endpoint_of(const std::string& text) {
  Endpoint e;
  ResolveError error;
  parse_host_port(text, &e, &error, kRelayPort);
  return e;
}

// Accepted connections by path.
size_t accepted_via(FakeRelay& relay, const std::string& via) {
  size_t n = 0;
  // Adds 0 or 1 per entry. The order of the && matters: operator[] on a const json object requires
  // the key to exist, so "v" is looked up only in entries already known to be "accept".
  for (const auto& e : relay.log()) n += e["l"] == "accept" && e["v"] == via;
  return n;
}

// A dial that is expected to reach the relay: it answers PING.
bool dial_works(const Endpoint& relay, bool* used_443) {
  const SOCKET s = relay_dial(relay, nullptr, used_443);
  if (s == 0) return false;
  char line[64];
  // The 4 is the length of PONG without its line end. Since && stops at the first failure, `line`
  // is read only after recv_line has filled it; a failed send, a timeout after 5 seconds or a
  // reply of another length ends the check before that.
  const bool ok = send_line(s, "PING") && recv_line(s, line, sizeof line, 5000) == 4 && std::string(line) == "PONG";
  close_socket(s);
  return ok;
}

// The setting asks for the tunnel while the environment switches it off, and the environment must
// win. The count by path confirms which way the connection really came.
TEST(RelayDial, TunnelSwitchedOffMeansTheDirectPathEvenWhenTheTunnelIsAsked) {
  WithSettings settings("{\"relay_via\": 1}");
  kvtest::EnvOverride off(L"KELVARON_RELAY_WS", L"off");
  FakeRelay relay;
  // Starts as true so that the false expected below can only have been written by the dial.
  bool used_443 = true;
  EXPECT_TRUE(dial_works(endpoint_of(relay.text()), &used_443));
  EXPECT_FALSE(used_443);
  EXPECT_EQ(accepted_via(relay, "tcp"), 1u);
}

// The fake relay answers on both its own port and its WebSocket port, so PONG alone proves nothing
// about the route; the two counts do.
TEST(RelayDial, TunnelOnlyWhenAsked) {
  WithSettings settings("{\"relay_via\": 1}");
  FakeRelay relay;
  kvtest::EnvOverride ws(L"KELVARON_RELAY_WS", utf8_to_wide(relay.ws_url()));
  bool used_443 = false;
  EXPECT_TRUE(dial_works(endpoint_of(relay.text()), &used_443));
  EXPECT_TRUE(used_443);
  EXPECT_EQ(accepted_via(relay, "ws"), 1u);
  EXPECT_EQ(accepted_via(relay, "tcp"), 0u);
  // relay_via 2: the relay's own port only.
  kvtest::write_file(data_dir() + L"\\settings.json", "{\"relay_via\": 2}");
  // The file was rewritten between two dials with nothing restarted, so this passes only if a dial
  // takes the setting as it is now. The direct count then goes from 0 to 1.
  EXPECT_TRUE(dial_works(endpoint_of(relay.text()), &used_443));
  EXPECT_FALSE(used_443);
  EXPECT_EQ(accepted_via(relay, "tcp"), 1u);
}

// The steps build on each other: the first dial starts the port-443 period, the second runs inside
// it and the third ends it. They can't be reordered or split without setting the deadline by hand.
TEST(RelayDial, BlockedPortFallsBackToPort443ForTenMinutes) {
  WithSettings settings("{}");
  FakeRelay relay;
  kvtest::EnvOverride ws(L"KELVARON_RELAY_WS", utf8_to_wide(relay.ws_url()));
  kvtest::LogCapture log;
  const Endpoint blocked = endpoint_of(closed_relay());
  bool used_443 = false;
  // Read before the dial, so the deadline, which is set later during the dial, can't be smaller
  // than this value plus kRelay443FirstMs.
  const int64_t before = now_ms();
  EXPECT_TRUE(dial_works(blocked, &used_443));
  EXPECT_TRUE(used_443);
  EXPECT_TRUE(kvtest::logged(log, "relay: cannot reach 127.0.0.1:" + std::to_string(blocked.port) +
                                      " directly, trying port 443"));
  EXPECT_GE(relay_443_first_until(), before + kRelay443FirstMs);
  // Within the ten minutes the tunnel comes first: no second direct attempt.
  EXPECT_TRUE(dial_works(blocked, &used_443));
  EXPECT_TRUE(used_443);
  // Still one after two dials: a second direct attempt would have failed on the closed port and
  // logged the same line again.
  EXPECT_EQ(log.count("directly, trying port 443"), 1u);
  // The tunnel fails and the relay's own port works: the deadline is over.
  relay.set({{"ws", "403"}});
  // This dial goes to the relay's real port rather than the blocked one. The period is still
  // running, so the tunnel is tried first, gets the 403, and only then does the direct path
  // succeed.
  EXPECT_TRUE(dial_works(endpoint_of(relay.text()), &used_443));
  EXPECT_FALSE(used_443);
  EXPECT_EQ(relay_443_first_until(), 0);
  EXPECT_TRUE(kvtest::logged(log, "relay: port 443 (" + relay.ws_url() + ") failed: server answered HTTP 403"));
}

TEST(RelayDial, ThroughTheHttpAndSocks5Proxies) {
  FakeRelay relay;
  kvtest::EnvOverride off(L"KELVARON_RELAY_WS", L"off");
  struct Case {
    std::string settings;
    std::string line;
  } cases[] = {
      {"{\"proxy_type\": 1, \"proxy_host\": \"127.0.0.1\", \"proxy_port\": " +
           std::to_string(kvtest::net_http_proxy_port()) +
           ", \"proxy_user\": \"kvuser\", \"proxy_pass\": \"kvpass\"}",
       "through the HTTP proxy 127.0.0.1:" + std::to_string(kvtest::net_http_proxy_port())},
      {"{\"proxy_type\": 2, \"proxy_host\": \"127.0.0.1\", \"proxy_port\": " + std::to_string(kvtest::net_socks_port()) +
           "}",
       "through the SOCKS5 proxy 127.0.0.1:" + std::to_string(kvtest::net_socks_port())},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh folder, so the user name and password of the HTTP case can't carry
    // over into the SOCKS5 case.
    WithSettings settings("{}");
    Settings s = load_settings();
    const nlohmann::json j = nlohmann::json::parse(c.settings);
    s.proxy_type = j["proxy_type"];
    s.proxy_host = j["proxy_host"];
    s.proxy_port = j["proxy_port"];
    // The SOCKS5 case names no user or password; value() then yields an empty string where
    // operator[] on this const object would need the key to be there.
    s.proxy_user = j.value("proxy_user", "");
    s.proxy_pass = j.value("proxy_pass", "");
    // Unlike the other tests, the proxy settings are stored by save_settings, so the dial reads
    // them in the form the program itself writes. If saving fails, the dial would go direct and
    // the checks below would mislead, hence the ASSERT.
    ASSERT_EQ(save_settings(s), kSettingsSaved);
    kvtest::LogCapture log;
    EXPECT_TRUE(dial_works(endpoint_of(relay.text()), nullptr)) << c.line;
    EXPECT_TRUE(kvtest::logged(log, "relay: " + relay.text() + " " + c.line)) << log.text();
  }
}

// The relay is reachable directly and through the tunnel, and only the proxy is dead. Any way
// around the proxy would therefore succeed, and show as a nonzero socket or an accepted
// connection.
TEST(RelayDial, Socks5ProxyIsNeverBypassedNotEvenByTheTunnel) {
  const uint16_t dead_proxy = kvtest::closed_port();
  WithSettings settings("{\"proxy_type\": 2, \"proxy_host\": \"127.0.0.1\", \"proxy_port\": " +
                        std::to_string(dead_proxy) + "}");
  FakeRelay relay;
  kvtest::EnvOverride ws(L"KELVARON_RELAY_WS", utf8_to_wide(relay.ws_url()));
  kvtest::LogCapture log;
  EXPECT_EQ(relay_dial(endpoint_of(relay.text()), nullptr, nullptr), 0u);
  EXPECT_TRUE(kvtest::logged(log, "through the proxy failed: cannot reach the proxy"));
  // Also with the tunnel asked for, and within a port-443 period.
  kvtest::write_file(data_dir() + L"\\settings.json",
                     "{\"relay_via\": 1, \"proxy_type\": 2, \"proxy_host\": \"127.0.0.1\", \"proxy_port\": " +
                         std::to_string(dead_proxy) + "}");
  set_relay_443_first_until(now_ms() + kRelay443FirstMs);
  EXPECT_EQ(relay_dial(endpoint_of(relay.text()), nullptr, nullptr), 0u);
  // Checked once at the end, this covers both dials.
  EXPECT_EQ(relay.accepted(), 0u);
}

TEST(RelayDial, CancelReachesAProxyThatNeverAnswers) {
  FakeRelay silent_proxy(Opts{{"accept", "hang"}, {"hang_ms", 6000}});
  WithSettings settings("{\"proxy_type\": 2, \"proxy_host\": \"127.0.0.1\", \"proxy_port\": " +
                        std::to_string(silent_proxy.port()) + "}");
  kvtest::EnvOverride off(L"KELVARON_RELAY_WS", L"off");
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // Waits until the proxy has accepted, so that the cancel falls into the wait for its answer
    // and not before the connection exists.
    silent_proxy.wait_for([](FakeRelay& r) { return r.accepted() == 1; });
    cancel.store(true);
  });
  kvtest::LogCapture log;
  // No relay is needed at this address: the proxy never answers, so the dial doesn't get as far as
  // the relay.
  EXPECT_EQ(relay_dial(Endpoint{"127.0.0.1", 7443}, &cancel, nullptr), 0u);
  // The thread holds references to `cancel` and `silent_proxy`, and destroying a std::thread that
  // was not joined ends the process.
  canceller.join();
  // The dial gave up before the proxy ended the connection by itself, and
  // said nothing once cancelled.
  for (const auto& e : silent_proxy.log()) EXPECT_NE(e["l"], "close");
  EXPECT_FALSE(kvtest::logged(log, "through the proxy failed"));
}

TEST(RelayDial, RegistersThroughTheWebSocketPathAndThroughThePort443Fallback) {
  FakeRelay relay;
  kvtest::EnvOverride ws(L"KELVARON_RELAY_WS", utf8_to_wide(relay.ws_url()));
  struct Case {
    std::string settings;
    std::string relay_text;
  } cases[] = {
      {"{\"relay_via\": 1}", relay.text()},
      {"{}", closed_relay()},  // the relay's port is blocked: port 443 it is
  };
  for (const Case& c : cases) {
    WithSettings settings(c.settings);
    kvtest::LogCapture log;
    // False selects real time instead of the virtual clock.
    auto env = std::make_shared<kvtest::TestEnv>(false);
    RelayRegistrar registrar(env);
    kvtest::RegistrarProbe probe;
    probe.registrar = &registrar;
    registrar.start({c.relay_text}, kvtest::test_device_id(), probe.socket_callback(), probe.state_callback());
    ASSERT_TRUE(probe.wait_state(RelayState::Registered)) << c.settings;
    EXPECT_TRUE(kvtest::logged(log, "relay: registered 314159265 at " + c.relay_text + " over port 443"));
    EXPECT_EQ(relay.state()["regs"][kvtest::test_device_id()]["via"], "ws");
    // A controller pairs through the tunnel as well.
    kvtest::EnvOverride attest(L"KELVARON_RELAY_ATTEST_PUB", utf8_to_wide(kvtest::fixture_attest_key()));
    RelayPairing pairing;
    const SOCKET s = relay_connect_any({c.relay_text}, kvtest::test_device_id(), nullptr, nullptr, &pairing);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(pairing.attested, kvtest::test_identity().fingerprint());
    // Only after this wait does sockets[0] exist. The line sent on the controller's socket must
    // then arrive on the host's, which shows that the two ends really are connected to each other.
    ASSERT_TRUE(probe.wait_sockets(1));
    ASSERT_TRUE(kvtest::send_all(s, "over the tunnel\n"));
    EXPECT_EQ(kvtest::recv_until(probe.sockets[0], "\n"), "over the tunnel\n");
    close_socket(s);
    // The probe is declared after the registrar and so is destroyed before it; stopping here ends
    // the callbacks while the probe still exists.
    registrar.stop();
    // Both cases share one relay and one device id, so the first registration is ended before the
    // second case registers.
    relay.drop(kvtest::test_device_id());
  }
}

TEST(RelayList, ServersFromTheSetting) {
  kvtest::ProfileScope profile;
  struct Case {
    std::string setting;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {"a.example:7000 , b.example ,a.example:7000", {"a.example:7000", "b.example"}},
      // The same relay spelt three ways counts once.
      {"relay.example,RELAY.example:7443,relay.example:7443/", {"relay.example"}},
      {"wss://x.example:443/,x.example:443", {"x.example:443"}},
      {"1.example,2.example,3.example,4.example,5.example,6.example,7.example,8.example,9.example,10.example",
       {"1.example", "2.example", "3.example", "4.example", "5.example", "6.example", "7.example", "8.example"}},
      {"[bad, [::1]:9000", {"[::1]:9000"}},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_servers(c.setting), c.expected) << c.setting;
}

TEST(RelayList, BuiltInDefaultTakesTheCachedListFirst) {
  kvtest::ProfileScope profile;
  const std::wstring cache = data_dir() + L"\\relays.json";
  EXPECT_EQ(relay_servers(kBuiltinRelayText), std::vector<std::string>{kBuiltinRelayText});
  // The number 5 is skipped without spoiling the rest, and the unknown key "other" is ignored.
  kvtest::write_file(cache, R"({"relays": ["r1.example:7443", 5, "r2.example", "relay.kelvaron.net", "r3.example"],
                                "other": 1})");
  EXPECT_EQ(load_relay_cache(),
            (std::vector<std::string>{"r1.example:7443", "r2.example", "relay.kelvaron.net", "r3.example"}));
  // The cache already names the built-in relay (without its port): once.
  EXPECT_EQ(relay_servers(kBuiltinRelayText),
            (std::vector<std::string>{"r1.example:7443", "r2.example", "relay.kelvaron.net", "r3.example"}));
  // This cache does not name the built-in relay, so it is added at the end and remains the last
  // resort.
  kvtest::write_file(cache, R"({"relays": ["r1.example", "r2.example", "r3.example"]})");
  EXPECT_EQ(relay_servers(kBuiltinRelayText),
            (std::vector<std::string>{"r1.example", "r2.example", "r3.example", kBuiltinRelayText}));
  // A cut-off file, an array instead of an object, and a string instead of a list: each counts as
  // no cache at all.
  for (const char* damaged : {"{\"relays\": ", "[]", "{\"relays\": \"r1.example\"}"}) {
    kvtest::write_file(cache, damaged);
    EXPECT_EQ(relay_servers(kBuiltinRelayText), std::vector<std::string>{kBuiltinRelayText}) << damaged;
  }
}

TEST(RelayList, FetchesTheServersList) {
  FakeRelay api(Opts{{"relays_reply", R"({"relays": ["a.example", "a.example:7443", "b.example:9"]})"}});
  const std::string base = "http://127.0.0.1:" + std::to_string(api.ws_port());
  // The old entry must be gone afterwards: a successful fetch replaces the list and does not
  // append to it.
  std::vector<std::string> list{"old"};
  EXPECT_TRUE(fetch_relay_list(base, &list, nullptr));
  EXPECT_EQ(list, (std::vector<std::string>{"a.example", "b.example:9"}));
  for (const char* reply : {"{\"relays\": 3}", "not json", "[\"a.example\"]"}) {
    api.set({{"relays_reply", reply}});
    // Refilled before each bad reply, so that the check below shows a failed fetch leaves the
    // caller's list untouched.
    list = {"kept"};
    EXPECT_FALSE(fetch_relay_list(base, &list, nullptr)) << reply;
    EXPECT_EQ(list, std::vector<std::string>{"kept"});
  }
  api.set({{"relays_reply", nullptr}});  // 404
  EXPECT_FALSE(fetch_relay_list(base, &list, nullptr));
  EXPECT_FALSE(fetch_relay_list("", &list, nullptr));
}

TEST(RelayList, RankingPutsRelaysThatAnswerFirst) {
  WithSettings settings("{}");
  FakeRelay a, b;
  const std::string down = closed_relay();
  kvtest::LogCapture log;
  // The dead relay goes in first, so finding it last shows that the ranking moved it. The order of
  // the two live ones is left open.
  const std::vector<std::string> ranked = relay_rank({down, a.text(), b.text()}, nullptr);
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[2], down);
  EXPECT_TRUE(ranked[0] == a.text() || ranked[0] == b.text());
  EXPECT_TRUE(kvtest::logged(log, " " + down + "=down"));
  EXPECT_TRUE(kvtest::logged(log, "relay: ranked "));
  // The probes only connect.
  EXPECT_EQ(a.received().size(), 0u);
}

TEST(RelayList, RankingBehindAProxyKeepsTheOrder) {
  WithSettings settings("{\"proxy_type\": 1, \"proxy_host\": \"127.0.0.1\", \"proxy_port\": 3128}");
  kvtest::LogCapture log;
  // The closed relay is first again. A ranking by probes would move it to the end, as in the test
  // before; here it has to stay where it is.
  const std::vector<std::string> list{closed_relay(), "b.example", "c.example"};
  EXPECT_EQ(relay_rank(list, nullptr), list);
  EXPECT_TRUE(kvtest::logged(log, "relay: behind a proxy, keeping the listed order"));
}

}  // namespace
