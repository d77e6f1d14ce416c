// The host's relay registration against the relay server fixture: identity
// proof, PING, back-off, OPEN/FROM/JOIN handling and join records. The PING
// interval and the back-off run on a virtual clock (TestEnv), so the tests
// assert the sequence of waits, never wall time.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/base/Hex.h"
#include "core/link/IdentityKey.h"
#include "core/net/Net.h"
#include "core/base/DataDir.h"
#include "core/relay/RelayDial.h"
#include "core/relay/RelayRegistrar.h"
#include "core/base/Text.h"
#include "support/FakeRelay.h"
#include "support/NetTestSupport.h"
#include "support/ProfileScope.h"

using namespace kelvaron;
using kvtest::FakeRelay;
using kvtest::RegistrarProbe;
using kvtest::TestEnv;
using Opts = nlohmann::json;

namespace {

// The public key in the form the AUTH line carries it, which is also how the relay's state reports
// it under "key".
std::string own_key_hex() {
  const auto& key = kvtest::test_identity().public_key();
  return to_hex(key.data(), key.size());
}

// A registrar with a probe on one or more relays; stopped first on
// destruction so that no callback reaches a destroyed probe.
struct Host {
  // `barrier`: the virtual clock never passes it until the test moves it.
  explicit Host(std::vector<std::string> relays, bool virtual_time = true, bool identity = true,
                int64_t barrier = INT64_MAX)
      : env(std::make_shared<TestEnv>(virtual_time, identity)), registrar(env) {
    // Set before start, so that the registrar can't run past the barrier before it is in place.
    env->set_barrier(barrier);
    set_relay_443_first_until(0);
    // Callbacks may come as soon as start is called, so the probe must know its registrar by then.
    probe.registrar = &registrar;
    registrar.start(relays, kvtest::test_device_id(), probe.socket_callback(), probe.state_callback());
  }
  // Members are destroyed in reverse order, the probe before the registrar, so leaving the stop to
  // the registrar's own destructor would be too late. Tests that stop by themselves end up
  // stopping twice.
  ~Host() { registrar.stop(); }
  // The registrar is tested on the relays' own port; the tunnel has its tests.
  kvtest::EnvOverride no_tunnel{L"KELVARON_RELAY_WS", L"off"};
  // The order of the members matters: the registrar is built from `env`, and the environment
  // override above is in force before the registrar starts and is lifted only after it is gone.
  std::shared_ptr<TestEnv> env;
  RelayRegistrar registrar;
  RegistrarProbe probe;
};

// Each pause lies between the nominal back-off and a quarter above it.
void expect_backoffs(const std::vector<int64_t>& pauses, const std::vector<int64_t>& nominal) {
  // Keeps the index in the loop within range. More pauses than expected are fine, only the leading
  // ones are compared. In a helper, a failed ASSERT leaves just the helper and not the test that
  // called it.
  ASSERT_GE(pauses.size(), nominal.size());
  for (size_t i = 0; i < nominal.size(); ++i) {
    EXPECT_GE(pauses[i], nominal[i]) << "pause " << i;
    // For a nominal 1000 ms this allows 1000 to 1250, for 30000 it allows up to 37500.
    EXPECT_LE(pauses[i], nominal[i] + nominal[i] / 4) << "pause " << i;
  }
}

TEST(RelayRegistrar, RegistersWithASignatureTheRelayVerifiesAndSendsItsLanAddresses) {
  FakeRelay relay;
  ASSERT_TRUE(relay.ok());
  kvtest::LogCapture log;
  Host host({relay.text()});
  ASSERT_TRUE(host.probe.wait_state(RelayState::Registered));
  EXPECT_EQ(host.probe.states.front().first, RelayState::Connecting);
  EXPECT_EQ(host.probe.states.back().second, relay.text());
  // LAN is sent after the registration is confirmed, so the Registered state alone does not mean
  // that the relay has the addresses yet. Without this wait, reg["lan"] could be read too early.
  ASSERT_TRUE(relay.wait_for([](FakeRelay& r) { return r.count_received("LAN") == 1; }));
  const nlohmann::json reg = relay.state()["regs"][kvtest::test_device_id()];
  EXPECT_EQ(reg["key"], own_key_hex());
  EXPECT_EQ(reg["lan"], nlohmann::json::array({"192.168.7.20", "10.1.2.3"}));
  bool verified = false;
  for (const auto& e : relay.log()) verified |= e["l"] == "signature verified";
  EXPECT_TRUE(verified);
  EXPECT_NE(log.text().find("relay: registered 314159265 at " + relay.text()), std::string::npos);
  // stop returns the state the registrar was in before it stopped, while state() reports Off from
  // then on.
  EXPECT_EQ(host.registrar.stop(), RelayState::Registered);
  EXPECT_EQ(host.registrar.state(), RelayState::Off);
}

// Checks the fixture itself over a plain socket, with no registrar involved. If the fake relay
// took any signature, the "signature verified" entry in the test above would prove nothing.
TEST(RelayRegistrar, FixtureRefusesASignatureOverAnotherChallenge) {
  FakeRelay relay;
  SOCKET s = kvtest::connect_loopback(relay.port());
  ASSERT_NE(s, 0u);
  ASSERT_TRUE(kvtest::send_all(s, "REG " + kvtest::test_device_id() + "\n"));
  const std::string challenge = kvtest::recv_until(s, "\n");
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  ASSERT_EQ(challenge.rfind("CHALLENGE ", 0), 0u) << challenge;
  // The key, the device id and the signing are all genuine; only the nonce is wrong. The refusal
  // can therefore come only from the challenge not matching.
  const std::string text = registration_text(kvtest::test_device_id(), "not the nonce");
  uint8_t signature[kIdentitySignatureBytes];
  ASSERT_TRUE(identity_sign(kvtest::test_identity(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                            signature));
  ASSERT_TRUE(kvtest::send_all(s, "AUTH " + own_key_hex() + " " + to_hex(signature, sizeof signature) + "\n"));
  EXPECT_EQ(kvtest::recv_until(s, "\n"), "ERR signature\n");
  closesocket(s);
}

// A relay may answer REG with OK at once. The registrar must then count as registered and must not
// send an AUTH nobody asked for.
TEST(RelayRegistrar, RelayMayRegisterWithoutChallenge) {
  FakeRelay relay(Opts{{"answers", {{"REG", "OK"}}}});
  Host host({relay.text()});
  ASSERT_TRUE(host.probe.wait_state(RelayState::Registered));
  EXPECT_EQ(relay.count_received("AUTH"), 0u);
}

// An unknown reason such as "whatever" ends up as the general Refused. The last case refuses after
// AUTH instead of after REG, so both places where a refusal can arrive are covered.
TEST(RelayRegistrar, RefusalsBecomeStates) {
  struct Case {
    nlohmann::json answers;
    RelayState state;
  } cases[] = {
      {{{"REG", "ERR identity"}}, RelayState::IdentityRefused},
      {{{"REG", "ERR banned"}}, RelayState::Banned},
      {{{"REG", "ERR whatever"}}, RelayState::Refused},
      {{{"AUTH", "ERR taken"}}, RelayState::IdTaken},
  };
  for (const Case& c : cases) {
    // Each case has its own relay and host, so no state or back-off carries over from the refusal
    // before.
    FakeRelay relay(Opts{{"answers", c.answers}});
    Host host({relay.text()});
    EXPECT_TRUE(host.probe.wait_state(c.state)) << c.answers.dump();
  }
}

// The pause doubles from 1000 to 16000 ms; the next step would be 32000 and is held at 30000 from
// there on. The pauses pass on the virtual clock, so the test does not take the two minutes they
// add up to.
TEST(RelayRegistrar, TakenIdBacksOffOneTwoFourEightSixteenThirtySecondsAndReportsOnce) {
  FakeRelay relay(Opts{{"answers", {{"REG", "ERR taken"}}}});
  kvtest::LogCapture log;
  Host host({relay.text()});
  ASSERT_TRUE(kvtest::eventually([&] { return host.env->pauses().size() >= 8; }));
  // Stopped before the pauses are compared, so the list no longer grows under the comparison.
  host.registrar.stop();
  expect_backoffs(host.env->pauses(), {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000});
  // Eight or more refusals give one report: a state that stays the same is not reported again.
  EXPECT_EQ(host.probe.count(RelayState::IdTaken), 1u);
  EXPECT_GE(relay.count_received("REG"), 8u);
  EXPECT_NE(log.text().find("relay: registration refused: ERR taken"), std::string::npos);
}

TEST(RelayRegistrar, WithoutIdentityKeyRefusesAndKeepsTrying) {
  FakeRelay relay;
  kvtest::LogCapture log;
  // The last argument takes the identity key away. The relay still sends its challenge, but the
  // registrar can't sign it, so no AUTH goes out and the attempt ends as Refused.
  Host host({relay.text()}, true, false);
  ASSERT_TRUE(kvtest::eventually([&] { return host.env->pauses().size() >= 2; }));
  host.registrar.stop();
  EXPECT_EQ(host.probe.count(RelayState::Refused), 1u);
  EXPECT_EQ(relay.count_received("AUTH"), 0u);
  const std::string text = log.text();
  size_t warnings = 0;
  // Counts the warnings by searching on from one character after the last hit. Each failed attempt
  // writes its own warning, while the state is reported only once.
  for (size_t at = text.find("cannot sign registration challenge (no identity key)"); at != std::string::npos;
       at = text.find("cannot sign registration challenge", at + 1)) {
    ++warnings;
  }
  EXPECT_GE(warnings, 2u);
}

TEST(RelayRegistrar, PingsEveryTwentySeconds) {
  FakeRelay relay;
  Host host({relay.text()});
  ASSERT_TRUE(host.probe.wait_state(RelayState::Registered));
  // Moves the barrier to a time counted from the start of the virtual clock and waits until the
  // registrar has come to rest there. What it was due to do before that time has been done by
  // then.
  auto parked_at = [&](int64_t barrier) {
    host.env->set_barrier(TestEnv::kStart + barrier);
    return host.env->wait_parked();
  };
  // A parked registrar has sent its PING, but the relay may not have read it yet, so the count is
  // waited for and not read directly.
  auto pings = [&](size_t n) { return relay.wait_for([n](FakeRelay& r) { return r.count_received("PING") == n; }); };
  // The barriers lie half a second to either side of the due time: no PING by 20.5 s and one by
  // 21.5 s, still one by 41.5 s and the second by 42.5 s.
  ASSERT_TRUE(parked_at(20500));
  EXPECT_EQ(relay.count_received("PING"), 0u);
  ASSERT_TRUE(parked_at(21500));
  EXPECT_TRUE(pings(1));
  ASSERT_TRUE(parked_at(41500));
  EXPECT_EQ(relay.count_received("PING"), 1u);
  ASSERT_TRUE(parked_at(42500));
  EXPECT_TRUE(pings(2));
  EXPECT_EQ(relay.count_received("REG"), 1u);  // the PONGs kept the registration
}

TEST(RelayRegistrar, UnansweredPingRegistersAgainOnTheSameRelay) {
  FakeRelay relay(Opts{{"ping", "silent"}});
  kvtest::LogCapture log;
  // The PING goes at 21 s and is given up at 32 s; the back-off (1 s and up
  // to a quarter more) takes the clock past 33 s, where the barrier holds the
  // second registration: the relay sees two and no more, however far behind
  // it runs.
  Host host({relay.text()}, true, true, TestEnv::kStart + 33500);
  ASSERT_TRUE(host.env->wait_parked());
  ASSERT_TRUE(relay.wait_for([](FakeRelay& r) { return r.count_received("REG") >= 2; }));
  // An exact count is possible only because the barrier stops the second registration from
  // reaching its own PING timeout and starting a third.
  EXPECT_EQ(relay.count_received("REG"), 2u);
  EXPECT_NE(log.text().find("relay: no reply to PING within 10000 ms, registering again"), std::string::npos);
  // One PING went unanswered on the first registration before it ended.
  const std::vector<std::string> lines = relay.received();
  // The search for the second REG starts one past the first. Both are sure to be there, since the
  // wait above saw at least two; otherwise std::next could step past the end.
  const auto second = std::find(std::next(std::find(lines.begin(), lines.end(), "REG 314159265")), lines.end(),
                                "REG 314159265");
  EXPECT_EQ(std::count(lines.begin(), second, "PING"), 1);
  // The registration held 31 s, less than a steady one: the first back-off.
  expect_backoffs(host.env->pauses(), {1000});
}

// The relay says OK and then drops the connection every time. Being accepted must not reset the
// back-off by itself, or the registrar would come back every second for good; so the pauses keep
// doubling although each attempt reaches Registered.
TEST(RelayRegistrar, RelayThatAcceptsAndDropsIsNotHammered) {
  FakeRelay relay(Opts{{"after_ok", "@drop"}});
  Host host({relay.text()});
  ASSERT_TRUE(kvtest::eventually([&] { return host.env->pauses().size() >= 4; }));
  host.registrar.stop();
  expect_backoffs(host.env->pauses(), {1000, 2000, 4000, 8000});
  EXPECT_GE(host.probe.count(RelayState::Registered), 4u);
}

TEST(RelayRegistrar, SteadyRegistrationResetsTheBackoff) {
  FakeRelay relay;
  Host host({relay.text()});
  ASSERT_TRUE(host.probe.wait_state(RelayState::Registered));
  // Held for more than a minute, then lost: registered again at once.
  host.env->set_barrier(TestEnv::kStart + 61500);
  ASSERT_TRUE(host.env->wait_parked());
  // Dropped only once the clock is parked beyond 60 s, so that the registration counts as a steady
  // one when it is lost.
  ASSERT_TRUE(relay.drop(kvtest::test_device_id()));
  ASSERT_TRUE(host.probe.wait_state(RelayState::Registered, 2));
  // The second registration came without any pause, which is what sets a steady registration apart
  // from one that is lost early.
  EXPECT_TRUE(host.env->pauses().empty());
  EXPECT_EQ(host.probe.count(RelayState::Connecting), 2u);
  // Lost again right away: now the back-off applies, starting at 1 s.
  ASSERT_TRUE(relay.drop(kvtest::test_device_id()));
  ASSERT_TRUE(host.probe.wait_state(RelayState::Registered, 3));
  expect_backoffs(host.env->pauses(), {1000});
}

// A line of 256 characters is not skipped the way an unusable FROM line is; it costs the
// registration, and the registrar sends REG anew.
TEST(RelayRegistrar, OverlongLineEndsTheRegistration) {
  FakeRelay relay;
  Host host({relay.text()});
  ASSERT_TRUE(host.probe.wait_state(RelayState::Registered));
  ASSERT_TRUE(relay.push(kvtest::test_device_id(), std::string(256, 'x')));
  EXPECT_TRUE(relay.wait_for([](FakeRelay& r) { return r.count_received("REG") == 2; }));
}

TEST(RelayRegistrar, AddressChangeResendsLanAndPings) {
  FakeRelay relay;
  kvtest::LogCapture log;
  Host host({relay.text()});
  ASSERT_TRUE(host.probe.wait_state(RelayState::Registered));
  host.env->set_barrier(TestEnv::kStart + 5500);  // no PING is due yet
  ASSERT_TRUE(host.env->wait_parked());
  // Changed while the registrar is parked and before the event fires, so the LAN line that follows
  // must carry the new address.
  host.env->addresses = {"10.9.8.7"};
  host.env->fire_address_change();
  ASSERT_TRUE(relay.wait_for([](FakeRelay& r) { return r.count_received("PING") == 1; }));
  // PING is the last line, so LAN went out before it. Once the PING has been seen, the relay's
  // "lan" entry is already the new one and can be read without another wait.
  EXPECT_EQ(relay.received().back() , "PING");
  EXPECT_EQ(relay.state()["regs"][kvtest::test_device_id()]["lan"], nlohmann::json::array({"10.9.8.7"}));
  EXPECT_NE(log.text().find("relay: local network changed, checking the registration"), std::string::npos);
}

TEST(RelayRegistrar, OpenCarriesTheSourceOfAMatchingFrom) {
  // GO for each JOIN turns every OPEN below into a socket. Only tokA has a usable source: tokB
  // follows a FROM for another token, the source of tokC is in capital letters and its line is
  // ignored, and tokD has no FROM at all.
  FakeRelay relay(Opts{{"answers", {{"JOIN", "GO"}}}});
  kvtest::LogCapture log;
  Host host({relay.text()});
  ASSERT_TRUE(host.probe.wait_state(RelayState::Registered));
  const std::string& id = kvtest::test_device_id();
  relay.push(id, "FROM tokA 0123456789abcdef");
  relay.push(id, "OPEN tokA");
  relay.push(id, "FROM tokX 0123456789abcdef");
  relay.push(id, "OPEN tokB");
  relay.push(id, "FROM tokC 0123456789ABCDEF");
  relay.push(id, "OPEN tokC");
  relay.push(id, "OPEN tokD");
  ASSERT_TRUE(host.probe.wait_sockets(4));
  ASSERT_EQ(host.probe.records.size(), 4u);
  const std::string address = "127.0.0.1:" + std::to_string(relay.port());
  const char* tokens[] = {"tokA", "tokB", "tokC", "tokD"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(host.probe.records[i].token, tokens[i]);
    EXPECT_EQ(host.probe.records[i].relay, address);
    // A missing or unusable source does not stop the pairing; the record just carries an empty
    // one.
    EXPECT_EQ(host.probe.records[i].source, i == 0 ? "0123456789abcdef" : "") << tokens[i];
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("relay: ignored line on registration: FROM "), std::string::npos);
  // The log shows no more of a token than its first two characters, here "to" for tokA.
  EXPECT_NE(text.find("relay: token to... comes from source 0123456789abcdef"), std::string::npos);
  // Whole tokens never reach the log.
  EXPECT_EQ(text.find("tokA"), std::string::npos);
  EXPECT_EQ(text.find("tokC 0123"), std::string::npos);
}

TEST(RelayRegistrar, FifthUntakenJoinPushesOutTheOldestRecord) {
  FakeRelay relay(Opts{{"answers", {{"JOIN", "GO"}}}});
  Host host({relay.text()});
  // The probe now leaves the records with the registrar, so they pile up until the test takes them
  // itself.
  host.probe.take = false;
  ASSERT_TRUE(host.probe.wait_state(RelayState::Registered));
  for (int i = 1; i <= 5; ++i) relay.push(kvtest::test_device_id(), "OPEN token" + std::to_string(i));
  ASSERT_TRUE(host.probe.wait_sockets(5));
  // Four untaken records are kept. The fifth JOIN pushed out token1, so its socket is still there
  // but has no record any more.
  EXPECT_FALSE(host.registrar.take_join(host.probe.sockets[0]).has_value());
  for (int i = 1; i < 5; ++i) {
    const auto record = host.registrar.take_join(host.probe.sockets[i]);
    ASSERT_TRUE(record.has_value());
    // Sockets count from 0 and tokens from 1, so sockets[1] belongs to token2 and sockets[4] to
    // token5.
    EXPECT_EQ(record->token, "token" + std::to_string(i + 1));
    // Taking a record removes it, so a second call for the same socket finds nothing.
    EXPECT_FALSE(host.registrar.take_join(host.probe.sockets[i]).has_value());
  }
}

TEST(RelayRegistrar, ClosedUntakenSocketLeavesNoRecordForTheNextSession) {
  FakeRelay relay(Opts{{"answers", {{"JOIN", "GO"}}}});
  auto env = std::make_shared<TestEnv>(true);
  RelayRegistrar registrar(env);
  std::mutex mutex;
  std::vector<SOCKET> sockets;
  std::vector<std::optional<JoinRecord>> records;
  RegistrarProbe probe;
  // The first joined socket is refused the way an engine with a session
  // pending does it: closed without its record being taken.
  registrar.start({relay.text()}, kvtest::test_device_id(),
                  [&](SOCKET s) {
                    // The callback runs on the registrar's side while the test polls the size, so
                    // both vectors are touched only under this lock until the registrar has
                    // stopped.
                    std::lock_guard<std::mutex> lock(mutex);
                    if (sockets.empty()) {
                      close_socket(s);
                      // An empty entry keeps the two vectors in step, so records[1] belongs to
                      // sockets[1].
                      records.emplace_back();
                    } else {
                      records.push_back(registrar.take_join(s));
                    }
                    sockets.push_back(s);
                  },
                  probe.state_callback());
  ASSERT_TRUE(probe.wait_state(RelayState::Registered));
  relay.push(kvtest::test_device_id(), "FROM first 00000000000000aa");
  relay.push(kvtest::test_device_id(), "OPEN first");
  ASSERT_TRUE(kvtest::eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return sockets.size() == 1;
  }));
  // Sent only after the first socket was closed, which gives the system the chance to hand out the
  // same number again. There is no FROM this time: a leftover record would show the token "first"
  // and the source 00000000000000aa.
  relay.push(kvtest::test_device_id(), "OPEN second");
  ASSERT_TRUE(kvtest::eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return sockets.size() == 2;
  }));
  // After the stop no callback runs any more, so the vectors can be read below without the lock.
  registrar.stop();
  // Sockets are often numbered anew with the value just freed; the record
  // found must be the second pairing's either way.
  ASSERT_TRUE(records[1].has_value());
  EXPECT_EQ(records[1]->token, "second");
  EXPECT_EQ(records[1]->source, "");
  // The probe served only the state callback here, so the second socket is the test's own to
  // close.
  close_socket(sockets[1]);
}

// The JOIN lines in the order the relay received them, with REG, AUTH, LAN and PING left out.
std::vector<std::string> joins(FakeRelay& relay) {
  std::vector<std::string> lines;
  for (const std::string& line : relay.received()) {
    if (line.rfind("JOIN", 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST(RelayRegistrar, JoinWithoutFingerprintOnlyOnceARelayTookIt) {
  const std::string fp = kvtest::test_identity().fingerprint();
  {
    // The retry without the fingerprint is joined: later JOINs go without it
    // until the next start.
    FakeRelay relay(Opts{{"answers", {{"JOIN", {"ERR badtoken", "GO"}}}}});
    kvtest::LogCapture log;
    Host host({relay.text()});
    ASSERT_TRUE(host.probe.wait_state(RelayState::Registered));
    relay.push(kvtest::test_device_id(), "OPEN t1");
    // The joined socket shows that the retry without the fingerprint was accepted. Sending t2
    // earlier would leave open whether the registrar already knew that.
    ASSERT_TRUE(host.probe.wait_sockets(1));
    relay.push(kvtest::test_device_id(), "OPEN t2");
    ASSERT_TRUE(relay.wait_for([](FakeRelay& r) { return joins(r).size() == 3; }));
    EXPECT_EQ(joins(relay), (std::vector<std::string>{"JOIN t1 " + fp, "JOIN t1", "JOIN t2"}));
    EXPECT_NE(log.text().find("relay: server does not take a fingerprint on JOIN; joining t... without it"),
              std::string::npos);
    // Started again without a stop in between. What was learnt about the fingerprint belongs to
    // one start, so t3 carries it again.
    host.registrar.start({relay.text()}, kvtest::test_device_id(), host.probe.socket_callback(),
                         host.probe.state_callback());
    ASSERT_TRUE(host.probe.wait_state(RelayState::Registered, 2));
    relay.push(kvtest::test_device_id(), "OPEN t3");
    ASSERT_TRUE(relay.wait_for([](FakeRelay& r) { return joins(r).size() >= 4; }));
    EXPECT_EQ(joins(relay)[3], "JOIN t3 " + fp);
  }
  {
    // A token that is simply stale is refused with and without the
    // fingerprint: that says nothing about the fingerprint.
    FakeRelay relay(Opts{{"answers", {{"JOIN", {"ERR badtoken", "ERR badtoken", "GO"}}}}});
    Host host({relay.text()});
    ASSERT_TRUE(host.probe.wait_state(RelayState::Registered));
    relay.push(kvtest::test_device_id(), "OPEN stale");
    ASSERT_TRUE(relay.wait_for([](FakeRelay& r) { return joins(r).size() == 2; }));
    relay.push(kvtest::test_device_id(), "OPEN fresh");
    ASSERT_TRUE(host.probe.wait_sockets(1));
    // The retry for the stale token failed too, so nothing was learnt and the next token is sent
    // with the fingerprint first.
    EXPECT_EQ(joins(relay), (std::vector<std::string>{"JOIN stale " + fp, "JOIN stale", "JOIN fresh " + fp}));
  }
}

TEST(RelayRegistrar, FirstRelayUnreachableAtDialTimeMovesToTheNextAndComesBackToIt) {
  // Behind a proxy the listed order is kept, so the first relay is the one
  // that closes every connection.
  kvtest::LogCapture log;
  kvtest::ProfileScope profile;
  const uint16_t socks = kvtest::net_socks_port();
  ASSERT_NE(socks, 0);
  kvtest::write_file(data_dir() + L"\\settings.json",
                     "{\"proxy_type\": 2, \"proxy_host\": \"127.0.0.1\", \"proxy_port\": " + std::to_string(socks) +
                         "}");
  // This relay accepts and then closes, so the dial gets through the proxy's side of things but no
  // registration comes of it.
  FakeRelay closing(Opts{{"accept", "close"}});
  FakeRelay good;
  Host host({closing.text(), good.text()});
  ASSERT_TRUE(host.probe.wait_state(RelayState::Registered));
  ASSERT_GE(host.probe.states.size(), 3u);
  // The first entry is Connecting. Moving on to the next relay adds no second Connecting, so the
  // states run Connecting, Unreachable, Registered.
  EXPECT_EQ(host.probe.states[1], std::make_pair(RelayState::Unreachable, closing.text()));
  EXPECT_EQ(host.probe.states[2], std::make_pair(RelayState::Registered, good.text()));
  EXPECT_NE(log.text().find("relay: behind a proxy, keeping the listed order"), std::string::npos);
  EXPECT_NE(log.text().find("through the SOCKS5 proxy"), std::string::npos);
  ASSERT_TRUE(good.drop(kvtest::test_device_id()));
  ASSERT_TRUE(host.probe.wait_state(RelayState::Registered, 2));
  // After losing the good relay, the registrar went straight back to it: the first relay still has
  // its single connection, and the good one has two REG lines.
  EXPECT_EQ(closing.accepted(), 1u);
  EXPECT_EQ(good.count_received("REG"), 2u);
}

TEST(RelayRegistrar, PauseEndsWhenStopped) {
  // The real environment rather than TestEnv, so this pause runs on wall time.
  RegistrarEnv env;
  std::atomic<bool> stop{false};
  auto paused = std::async(std::launch::async, [&] { env.pause(120000, stop); });
  // EXPECT rather than ASSERT matters here. Leaving the test at this point would skip the stop,
  // and the destructor of a future from std::async waits for its task, which would take the full
  // two minutes.
  EXPECT_EQ(paused.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "ended on its own";
  stop.store(true);
  // A safety net far below the two minutes a pause that ignored the stop takes.
  EXPECT_EQ(paused.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the stop was not seen";
}

TEST(RelayRegistrar, StopDoesNotWaitForASlowJoinAnswer) {
  FakeRelay relay(Opts{{"answers", {{"JOIN", "@delay:6000:GO"}}}});
  // Real time, because the relay's delay of 6 seconds is real as well.
  Host host({relay.text()}, false);
  ASSERT_TRUE(host.probe.wait_state(RelayState::Registered));
  relay.push(kvtest::test_device_id(), "OPEN slow");
  // The JOIN has arrived, so the stop below falls into the wait for its answer.
  ASSERT_TRUE(relay.wait_for([](FakeRelay& r) { return r.count_received("JOIN") == 1; }));
  host.registrar.stop();
  // The relay has not answered yet: stop did not wait for it.
  for (const auto& e : relay.log()) EXPECT_FALSE(e["d"] == ">" && e["l"] == "GO");
  EXPECT_EQ(host.probe.socket_count(), 0u);
}

TEST(RelayRegistrar, StopDoesNotWaitForAProxyThatNeverAnswers) {
  kvtest::LogCapture log;
  kvtest::ProfileScope profile;
  FakeRelay silent_proxy(Opts{{"accept", "hang"}, {"hang_ms", 6000}});
  FakeRelay relay;
  // Written before the host is created, so that its very first dial already goes to the proxy.
  kvtest::write_file(data_dir() + L"\\settings.json",
                     "{\"proxy_type\": 2, \"proxy_host\": \"127.0.0.1\", \"proxy_port\": " +
                         std::to_string(silent_proxy.port()) + "}");
  Host host({relay.text()}, false);
  // Once the proxy has accepted, the registrar is inside a dial that gets no answer, and that is
  // the moment to stop it.
  ASSERT_TRUE(silent_proxy.wait_for([](FakeRelay& r) { return r.accepted() == 1; }));
  host.registrar.stop();
  // The proxy ends the connection by itself only after 6 seconds. No "close" entry yet means that
  // stop returned before then.
  for (const auto& e : silent_proxy.log()) EXPECT_NE(e["l"], "close");
  // A proxied dial never goes around the proxy.
  EXPECT_EQ(relay.accepted(), 0u);
}

}  // namespace
