// The controller's side of the relay protocol against the relay server
// fixture: PIN statements, WHOIS, NEAR, questions and pairing, up to a sealed
// link handshake over the two sockets the relay joined.
#include <gtest/gtest.h>

#include <thread>

#include "core/link/AeadSession.h"
#include "core/base/Hash.h"
#include "core/base/Hex.h"
#include "core/link/IdentityKey.h"
#include "core/link/Link.h"
#include "core/net/Net.h"
#include "core/link/Packet.h"
#include "core/relay/RelayClient.h"
#include "core/relay/RelayDial.h"
#include "core/base/Text.h"
#include "core/relay/RelayRegistrar.h"
#include "core/store/Settings.h"
#include "support/NetTestSupport.h"
#include "support/FakeRelay.h"
#include "support/ProfileScope.h"

using namespace kelvaron;
using kvtest::FakeRelay;
using Opts = nlohmann::json;

namespace {

// The expected log lines below spell this id out as 314159265.
const std::string& kDevice = kvtest::test_device_id();

// The fixture signs PIN statements with its own attestation key; tests trust
// it the way a test build can.
struct TrustFixture {
  // Tests declare this fixture before their relays and hosts, so the overrides are in place before
  // the first request and are undone last.
  kvtest::EnvOverride attest{L"KELVARON_RELAY_ATTEST_PUB", utf8_to_wide(kvtest::fixture_attest_key())};
  kvtest::EnvOverride no_tunnel{L"KELVARON_RELAY_WS", L"off"};
  TrustFixture() { set_relay_443_first_until(0); }
};

// A host registered at a relay, handing its joined sockets to a probe.
struct RegisteredHost {
  // The registrar shares ownership of the env. The probe gets its pointer to the registrar before
  // start(), because callbacks may arrive from then on.
  explicit RegisteredHost(const std::string& relay)
      : env(std::make_shared<kvtest::TestEnv>(false)), registrar(env) {
    probe.registrar = &registrar;
    registrar.start({relay}, kDevice, probe.socket_callback(), probe.state_callback());
    // A constructor cannot return a result, so tests must check ok before they rely on the
    // registration.
    ok = probe.wait_state(RelayState::Registered);
  }
  // Members are destroyed in reverse order, the probe before the registrar. Stopping here ends the
  // registration while the probe its callbacks write to still exists.
  ~RegisteredHost() { registrar.stop(); }
  std::shared_ptr<kvtest::TestEnv> env;
  RelayRegistrar registrar;
  kvtest::RegistrarProbe probe;
  bool ok = false;
};

std::string host_fingerprint() { return kvtest::test_identity().fingerprint(); }

// Builds "PIN ", 128 hex digits of key, a space and 128 hex digits of signature: 4 + 128 + 1 + 128
// = 261 characters. The device and the request id go into the signed text only, so a checker has
// to supply both itself.
std::string pin_statement(const IdentityKey& attest, const std::string& key_hex, const std::string& relay_id) {
  const std::string text = relay_pin_text(kDevice, key_hex, relay_id);
  uint8_t signature[kIdentitySignatureBytes];
  EXPECT_TRUE(identity_sign(attest, reinterpret_cast<const uint8_t*>(text.data()), text.size(), signature));
  return "PIN " + key_hex + " " + to_hex(signature, sizeof signature);
}

TEST(RelayClient, PinStatementsBindKeyDeviceAndRequest) {
  const auto attest = IdentityKey::generate();
  const auto other = IdentityKey::generate();
  // Makes a freshly generated key the trusted one, so the test holds the private half and can sign
  // both good and bad statements.
  kvtest::EnvOverride key(L"KELVARON_RELAY_ATTEST_PUB",
                          utf8_to_wide(to_hex(attest->public_key().data(), attest->public_key().size())));
  const auto& device_key = kvtest::test_identity().public_key();
  const std::string key_hex = to_hex(device_key.data(), device_key.size());
  std::string upper = key_hex;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string fp = host_fingerprint();
  // The table spoils this one statement in different ways. Index 132 is the space between key and
  // signature, and the digits of the key fill 4 to 131.
  const std::string valid = pin_statement(*attest, key_hex, "rid1");
  // An empty expected string means the statement must be refused; otherwise it is the fingerprint
  // of the key inside the statement.
  struct Case {
    const char* what;
    std::string statement;
    std::string expected;
  } cases[] = {
      {"valid", valid, fp},
      {"upper-case key digits, signed as they stand", pin_statement(*attest, upper, "rid1"), fp},
      {"260 characters", valid.substr(0, 260), ""},
      {"262 characters", valid + "0", ""},
      {"signed for another request", pin_statement(*attest, key_hex, "rid2"), ""},
      {"signed by another key", pin_statement(*other, key_hex, "rid1"), ""},
      {"no space after the key", valid.substr(0, 132) + "x" + valid.substr(133), ""},
      {"key that is not hex", "PIN " + std::string(128, 'g') + valid.substr(132), ""},
  };
  for (const Case& c : cases) {
    // Checks the table, not the checker: a case that should be accepted must have exactly
    // kPinStatementChars characters, while one that should be refused may have any length.
    ASSERT_EQ(c.statement.size() == kPinStatementChars || c.expected.empty(), true) << c.what;
    EXPECT_EQ(relay_check_pin(c.statement, kDevice, "rid1"), c.expected) << c.what;
  }
  // The statement and the request id are unchanged. Only the device differs, and since it is part
  // of the signed text the signature no longer fits.
  EXPECT_EQ(relay_check_pin(valid, "271828182", "rid1"), "") << "another device";
}

TEST(RelayClient, BuiltInKeyDoesNotTrustTheFixture) {
  kvtest::EnvOverride no_override(L"KELVARON_RELAY_ATTEST_PUB", std::nullopt);
  kvtest::EnvOverride no_tunnel(L"KELVARON_RELAY_WS", L"off");
  FakeRelay relay;
  RegisteredHost host(relay.text());
  ASSERT_TRUE(host.ok);
  // The host did register, so the empty answer is down to the fixture's key not being trusted, not
  // to a missing device.
  EXPECT_EQ(relay_whois({relay.text()}, kDevice, nullptr), "");
}

// A relay server of one's own is trusted through the settings, in any build.
TEST(RelayClient, SettingsKeyTrustsItsOwnRelay) {
  // With the environment key out of the way, the key from the settings is the only thing that can
  // make the WHOIS below succeed.
  kvtest::EnvOverride no_override(L"KELVARON_RELAY_ATTEST_PUB", std::nullopt);
  kvtest::EnvOverride no_tunnel(L"KELVARON_RELAY_WS", L"off");
  kvtest::ProfileScope profile;
  // Loads, changes one field and saves, so the other settings keep their values. The profile above
  // has to exist first, as it decides which settings.json is used.
  Settings settings = load_settings();
  settings.relay_attest_key = kvtest::fixture_attest_key();
  ASSERT_EQ(save_settings(settings), kSettingsSaved);
  FakeRelay relay;
  RegisteredHost host(relay.text());
  ASSERT_TRUE(host.ok);
  EXPECT_EQ(relay_whois({relay.text()}, kDevice, nullptr), host_fingerprint());
}

// The host registers with the process's own identity, the one its link
// proves in the handshake.
struct ProcessIdentityEnv : kvtest::TestEnv {
  ProcessIdentityEnv() : kvtest::TestEnv(false) {}
  const IdentityKey& identity() override { return identity_key(); }
};

TEST(RelayClient, PairsControllerAndHostAndTheirLinksSealOverTheJoinedSockets) {
  TrustFixture trust;
  FakeRelay relay;
  // With the usual test identity the relay would announce one fingerprint and the link would prove
  // another, and the comparison of the two further down would fail.
  auto env = std::make_shared<ProcessIdentityEnv>();
  RelayRegistrar registrar(env);
  kvtest::RegistrarProbe probe;
  probe.registrar = &registrar;
  registrar.start({relay.text()}, kDevice, probe.socket_callback(), probe.state_callback());
  ASSERT_TRUE(probe.wait_state(RelayState::Registered));
  kvtest::LogCapture log;
  ResolveError error = ResolveError::None;
  RelayPairing pairing;
  const SOCKET controller_socket = relay_connect_any({relay.text()}, kDevice, &error, nullptr, &pairing);
  ASSERT_NE(controller_socket, 0u) << static_cast<int>(error);
  // The host's end arrives through the registrar's callback, possibly after the controller's call
  // has returned, so the records may be read only after this wait.
  ASSERT_TRUE(probe.wait_sockets(1));
  const std::string fingerprint = identity_key().fingerprint();
  // The claim is the fingerprint that came with the pairing. attested is filled only when the
  // server's signed statement verifies. With an honest relay both name the same key.
  EXPECT_EQ(pairing.claim, fingerprint);
  EXPECT_EQ(pairing.attested, fingerprint);
  EXPECT_EQ(pairing.relay, relay.text());
  ASSERT_EQ(probe.records.size(), 1u);
  EXPECT_EQ(probe.records[0].source.size(), 16u);
  EXPECT_TRUE(kvtest::logged(log, "relay: paired with 314159265 via 127.0.0.1"));
  EXPECT_TRUE(kvtest::logged(log, "relay: the server vouches for 314159265 as " + short_fingerprint(fingerprint)));

  // What the host engine does with a joined socket: adopt it into its link.
  Link host, controller;
  const JoinRecord& record = probe.records[0];
  // The "relay:" text is what the checks on relay_kind(), peer_label() and extra_text() below rest
  // on; it carries the relay's address and the source from the join record.
  ASSERT_TRUE(host.adopt(probe.sockets[0], true, false, "relay:" + record.relay + ":" + record.source));
  probe.sockets.clear();  // the link owns it now
  ASSERT_TRUE(controller.connect_over(controller_socket, true));
  ASSERT_TRUE(kvtest::wait_until([&] { return host.take_pending() == 1; }));
  EXPECT_TRUE(host.relay_kind());
  EXPECT_EQ(host.peer_label(), "relay");
  EXPECT_EQ(host.extra_text(), "relay:" + relay.text() + ":" + record.source);
  // Ties the pairing to the handshake: the identity the link met at the far end must be the one
  // claimed, or the relay has joined the controller to some other host.
  EXPECT_EQ(controller.peer_fingerprint(), pairing.claim);
  host.start_io([](LinkEvent) {});
  controller.start_io([](LinkEvent) {});
  ASSERT_TRUE(controller.send(make_chat("through the relay")));
  const auto got = kvtest::drain_until(host, [](const std::vector<Packet>& p) { return !p.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, static_cast<uint32_t>(PacketType::Chat));
  controller.close();
  host.close();
  registrar.stop();
}

TEST(RelayClient, UnverifiedPinStatementIsFlaggedNotAttested) {
  TrustFixture trust;
  // All modes but "none" send a statement that does not verify. "none" sends no statement at all.
  for (const char* mode : {"len260", "len262", "otherid", "otherkey", "badsig", "none"}) {
    FakeRelay relay(Opts{{"pin", mode}});
    RegisteredHost host(relay.text());
    ASSERT_TRUE(host.ok);
    kvtest::LogCapture log;
    RelayPairing pairing;
    const SOCKET s = relay_connect_any({relay.text()}, kDevice, nullptr, nullptr, &pairing);
    // A bad statement does not stop the pairing. The caller gets the socket and the claim, with
    // pin_unverified set, and can still check the host's identity itself.
    EXPECT_NE(s, 0u) << mode;
    EXPECT_EQ(pairing.attested, "") << mode;
    EXPECT_EQ(pairing.claim, host_fingerprint()) << mode;
    // A missing statement is not a damaged one, so "none" must leave both the flag and the log
    // line out.
    const bool damaged = std::string(mode) != "none";
    EXPECT_EQ(pairing.pin_unverified, damaged) << mode;
    EXPECT_EQ(kvtest::logged(log, "relay: the server's word on 314159265 does not verify, checking the host's "
                                  "identity instead"),
              damaged)
        << mode;
    close_socket(s);
  }
}

TEST(RelayClient, SingleRelayAnswersBecomeErrors) {
  TrustFixture trust;
  struct Case {
    // The scripted reply to CONNECT; no host has to be registered. "GO 0123456789" is refused
    // because the text after GO is not a usable fingerprint, and "@drop" hangs up without a reply.
    Opts answer;
    ResolveError error;
  } cases[] = {
      {"ERR offline", ResolveError::PeerOffline},   {"ERR timeout", ResolveError::PeerTimeout},
      {"ERR ratelimit", ResolveError::RateLimited}, {"ERR busy", ResolveError::RelayBusy},
      {"ERR other", ResolveError::RelayRefused},    {"GO 0123456789", ResolveError::RelayRefused},
      {"@drop", ResolveError::RelayNoReply},
  };
  for (const Case& c : cases) {
    FakeRelay relay(Opts{{"answers", {{"CONNECT", c.answer}}}});
    ResolveError error = ResolveError::None;
    EXPECT_EQ(relay_connect_any({relay.text()}, kDevice, &error, nullptr, nullptr), 0u) << c.answer;
    EXPECT_EQ(error, c.error) << c.answer;
  }
  ResolveError error = ResolveError::None;
  // With no relay in the list the error is RelayAddressInvalid, distinct from the RelayUnreachable
  // that a closed port gives below.
  EXPECT_EQ(relay_connect_any({}, kDevice, &error, nullptr, nullptr), 0u);
  EXPECT_EQ(error, ResolveError::RelayAddressInvalid);
  EXPECT_EQ(relay_connect_any({"127.0.0.1:" + std::to_string(kvtest::closed_port())}, kDevice, &error, nullptr,
                              nullptr),
            0u);
  EXPECT_EQ(error, ResolveError::RelayUnreachable);
}

TEST(RelayClient, GoAlonePairsWithAnEmptyClaim) {
  TrustFixture trust;
  FakeRelay relay(Opts{{"answers", {{"CONNECT", "GO"}}}});
  // Starts out with leftover values, so the empty fields below show that the call overwrites what
  // the caller passed in.
  RelayPairing pairing{"x", "y", ""};
  const SOCKET s = relay_connect_any({relay.text()}, kDevice, nullptr, nullptr, &pairing);
  EXPECT_NE(s, 0u);
  EXPECT_EQ(pairing.claim, "");
  EXPECT_EQ(pairing.attested, "");
  EXPECT_EQ(pairing.relay, relay.text());
  close_socket(s);
}

TEST(RelayClient, SeveralRelaysReportTheMostTellingRefusal) {
  TrustFixture trust;
  const std::string closed_a = "127.0.0.1:" + std::to_string(kvtest::closed_port());
  const std::string closed_b = "127.0.0.1:" + std::to_string(kvtest::closed_port());
  FakeRelay busy(Opts{{"answers", {{"CONNECT", "ERR busy"}}}});
  FakeRelay offline;  // nobody registered
  FakeRelay dropping(Opts{{"answers", {{"CONNECT", "@drop"}}}});
  // Busy wins over offline in either order, so the ranking and not the position in the list
  // decides. A relay that took the connection and fell silent outranks one that could not be
  // reached.
  struct Case {
    std::vector<std::string> relays;
    ResolveError error;
  } cases[] = {
      {{busy.text(), offline.text()}, ResolveError::RelayBusy},
      {{offline.text(), busy.text()}, ResolveError::RelayBusy},
      {{closed_a, closed_b}, ResolveError::RelayUnreachable},
      {{closed_a, dropping.text()}, ResolveError::RelayNoReply},
  };
  for (const Case& c : cases) {
    ResolveError error = ResolveError::None;
    EXPECT_EQ(relay_connect_any(c.relays, kDevice, &error, nullptr, nullptr), 0u);
    EXPECT_EQ(error, c.error) << c.relays[0] << " " << c.relays[1];
  }
}

TEST(RelayClient, OfTwoPairingsOneIsReturnedAndTheOtherClosed) {
  TrustFixture trust;
  FakeRelay a, b;
  RegisteredHost host_a(a.text());
  RegisteredHost host_b(b.text());
  ASSERT_TRUE(host_a.ok && host_b.ok);
  RelayPairing pairing;
  const SOCKET s = relay_connect_any({a.text(), b.text()}, kDevice, nullptr, nullptr, &pairing);
  ASSERT_NE(s, 0u);
  ASSERT_TRUE(host_a.probe.wait_sockets(1));
  ASSERT_TRUE(host_b.probe.wait_sockets(1));
  // Which relay pairs first is up to timing, so the roles are read from the result instead of
  // being assumed.
  RegisteredHost& winner = pairing.relay == a.text() ? host_a : host_b;
  RegisteredHost& loser = pairing.relay == a.text() ? host_b : host_a;
  // The loser's host side sees its pairing end; the winner's carries bytes.
  EXPECT_EQ(kvtest::recv_all(loser.probe.sockets[0], 10000), "");
  ASSERT_TRUE(kvtest::send_all(s, "through\n"));
  EXPECT_EQ(kvtest::recv_until(winner.probe.sockets[0], "\n"), "through\n");
  close_socket(s);
}

TEST(RelayClient, WhoisTakesTheFirstVerifiedStatement) {
  TrustFixture trust;
  FakeRelay refusing(Opts{{"answers", {{"WHOIS", "ERR offline"}}}});
  FakeRelay vouching;
  RegisteredHost host(vouching.text());
  ASSERT_TRUE(host.ok);
  kvtest::LogCapture log;
  // The refusal from the first relay does not end the search; the verified statement from the
  // second one is the answer.
  EXPECT_EQ(relay_whois({refusing.text(), vouching.text()}, kDevice, nullptr), host_fingerprint());
  EXPECT_TRUE(kvtest::logged(log, "relay: the server vouches for 314159265 as "));
  vouching.set({{"pin", "badsig"}});
  // WHOIS is stricter than pairing: a statement that does not verify yields nothing at all, not a
  // flagged result.
  EXPECT_EQ(relay_whois({refusing.text(), vouching.text()}, kDevice, nullptr), "");
  EXPECT_TRUE(kvtest::logged(log, "relay: no word from the server on 314159265 (signature does not verify)"));
  EXPECT_EQ(relay_whois({refusing.text()}, kDevice, nullptr), "");
  EXPECT_TRUE(kvtest::logged(log, "relay: no server vouches for 314159265"));
  EXPECT_EQ(relay_whois({}, kDevice, nullptr), "");
  // Three of the four calls listed this relay, and each asked it once. The call with the empty
  // list asked nobody.
  EXPECT_EQ(refusing.count_received("WHOIS"), 3u);
}

TEST(RelayClient, NearKeepsPrivateAddressesOnly) {
  TrustFixture trust;
  kvtest::LogCapture log;
  FakeRelay relay(Opts{{"near", {"192.168.1.5", "127.0.0.1", "8.8.8.8", "10.0.0.7"}}});
  EXPECT_EQ(relay_near({relay.text()}, kDevice, nullptr), (std::vector<std::string>{"192.168.1.5", "10.0.0.7"}));
  EXPECT_TRUE(kvtest::logged(log, "relay: 314159265 is behind the same exit, 2 LAN address(es) to try"));
  std::vector<std::string> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back("10.0.0." + std::to_string(i));
  relay.set({{"near", ten}});
  EXPECT_EQ(relay_near({relay.text()}, kDevice, nullptr), std::vector<std::string>(ten.begin(), ten.begin() + 8));
  relay.set({{"near", {"8.8.8.8"}}});
  // When nothing private is left, the result is an empty list.
  EXPECT_TRUE(relay_near({relay.text()}, kDevice, nullptr).empty());
}

TEST(RelayClient, NearGivesTheLanAddressesTheHostRegistered) {
  TrustFixture trust;
  FakeRelay relay;
  RegisteredHost host(relay.text());
  ASSERT_TRUE(host.ok);
  // The host sends its LAN line separately from the registration, so being registered is not
  // enough; a NEAR asked too early could find no addresses. Nothing is scripted for NEAR here, so
  // the answer comes from what the host sent.
  ASSERT_TRUE(relay.wait_for([](FakeRelay& r) { return r.count_received("LAN") == 1; }));
  EXPECT_EQ(relay_near({relay.text()}, kDevice, nullptr), (std::vector<std::string>{"192.168.7.20", "10.1.2.3"}));
}

TEST(RelayClient, SilentRelayLeavesTheQuestionUnanswered) {
  TrustFixture trust;
  FakeRelay relay(Opts{{"answers", {{"QUIET", "@silent"}}}});
  Endpoint endpoint{"127.0.0.1", relay.port()};
  kvtest::LogCapture log;
  EXPECT_EQ(relay_ask(endpoint, "QUIET please", 300, nullptr), "");
  // Only the first word of the question is logged and the rest becomes an ellipsis, so the
  // arguments stay out of the log.
  EXPECT_TRUE(kvtest::logged(log, "relay: no answer to 'QUIET…' from 127.0.0.1 within 300 ms"));
  std::atomic<bool> cancel{true};
  // The limit is ten minutes, so the test gets past this line quickly only because the cancel flag
  // is already set.
  EXPECT_EQ(relay_ask(endpoint, "QUIET please", 600000, &cancel), "");
  // The same relay answers other questions normally, so the empty results above come from the
  // silence and the cancel, not from a broken endpoint.
  EXPECT_EQ(relay_ask(endpoint, "PING", 5000, nullptr), "PONG");
  // The reply ends with the port the system chose for this connection, so only the part before it
  // can be compared.
  EXPECT_EQ(relay_ask(endpoint, "WHOAMI", 5000, nullptr).rfind("YOU 127.0.0.1:", 0), 0u);
}

}  // namespace
