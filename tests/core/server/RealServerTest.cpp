// The program's own API and relay clients against the project's server
// (server/), started by the network fixtures as a real run starts it: no
// scripted replies, its state in SQLite, its own certificate authority.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "core/api/AccountClient.h"
#include "core/api/ConnectTicket.h"
#include "core/api/DeviceRegistration.h"
#include "core/api/PresenceClient.h"
#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "core/net/Net.h"
#include "core/relay/RelayClient.h"
#include "core/relay/RelayDial.h"
#include "core/relay/RelayRegistrar.h"
#include "support/FakeRelay.h"
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

// Finds the running server through the files it leaves in kv-server. The constructor does not fail
// by itself: ok stays false when the network fixtures are down or a port is missing, and the
// fixture's SetUp turns that into a test failure.
struct RealServer {
  std::wstring dir;
  std::map<std::string, int> ports;
  bool ok = false;

  RealServer() {
    const kvtest::NetServers& net = kvtest::net_servers();
    if (!net.ok) return;
    dir = net.dir + L"\\kv-server";
    std::istringstream in(kvtest::read_file(dir + L"\\ports.txt"));
    std::string line;
    // Each line is name=number: "relay=5000" stores 5000 under "relay". Lines without an equals
    // sign are skipped, and text that is no number becomes 0.
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) ports[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    // Looking up an absent name inserts 0, so a missing port and an unreadable one both leave ok
    // false.
    ok = ports["https"] && ports["http"] && ports["relay"];
  }
  std::string http_base() { return "http://127.0.0.1:" + std::to_string(ports["http"]); }
  // Uses the name localhost rather than the address, because a TLS client compares the host name
  // in the URL with the certificate.
  std::string https_base() { return "https://localhost:" + std::to_string(ports["https"]); }
  std::string relay() { return "127.0.0.1:" + std::to_string(ports["relay"]); }
  // The line end is cut off because the key is later passed on as an environment value.
  std::string attest_key() { return trim_copy(kvtest::read_file(dir + L"\\relay-attest.txt")); }

  // The code the server "mailed" to the address: the last such log line.
  std::string mailed_code(const std::string& email, const char* purpose) {
    const std::regex line("mail to " + email + ": " + purpose + " code ([0-9]{6})");
    std::string code;
    // The log is read afresh on each poll, as the line may appear after the reply to the request.
    // Later matches overwrite earlier ones, which leaves the newest code. On timeout the result is
    // empty, and the caller's length check catches it.
    kvtest::eventually([&] {
      const std::string log = kvtest::read_file(dir + L"\\server.log");
      for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) code = (*it)[1];
      return !code.empty();
    });
    return code;
  }

  static std::string trim_copy(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
};

// The server's own authority, trusted the way a user trusts it (the Root store).
bool trust(const std::wstring& der_path) {
  const std::string der = kvtest::read_file(der_path);
  // This is the machine-wide store, so adding to it needs administrator rights and the certificate
  // stays there after the test.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (der.empty() || !store) return false;
  // SetUp runs before each test, so the certificate is often there already; USE_EXISTING makes
  // that a success instead of an error.
  const BOOL added =
      CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  return added != FALSE;
}

// The host registers with the process's identity, the one the API knows.
struct ProcessIdentityEnv : kvtest::TestEnv {
  ProcessIdentityEnv() : kvtest::TestEnv(false) {}
  // Replaces the test environment's identity, so that the fingerprint seen through the relay can
  // be compared with identity_key() in the pairing test.
  const IdentityKey& identity() override { return identity_key(); }
};

class RealServerTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body. The server check comes first because the certificate
  // path is built from the directory found with it.
  void SetUp() override {
    ASSERT_TRUE(server_.ok) << "the project's server is not running (kv-server/ports.txt)";
    ASSERT_TRUE(trust(server_.dir + L"\\ca.der"));
  }
  RealServer server_;
};

// Walks one device and one account through a whole session. Each step feeds the next: the device
// code and account token buy the ticket, the ticket yields the session id, and the heartbeat and
// end report use that id.
TEST_F(RealServerTest, AccountDeviceTicketAndPresenceOverHttps) {
  const std::string base = server_.https_base();
  // Capture starts before the first request so that a failed registration can print what the
  // client logged.
  kvtest::LogCapture log;
  // The device registers and keeps its code on a second registration.
  std::string code;
  ASSERT_EQ(register_device_code(base, "", "Real PC", &code, nullptr), kRegisterDone) << log.text();
  std::string again;
  ASSERT_EQ(register_device_code(base, "", "Real PC", &again, nullptr), kRegisterDone);
  EXPECT_EQ(again, code);

  // Sign-up with the mailed code, then sign-in; a wrong password is refused.
  const std::string email = "real" + std::to_string(GetCurrentProcessId()) + "@example.com";
  // The process id in the address gives separate runs different accounts, since the server keeps
  // its state in a database.
  AccountReply sent = account_post(base, "/api/v1/auth/code",
                                   code_request_body(email, AccountCodePurpose::register_account), "", nullptr);
  ASSERT_EQ(sent.error, kAccountOk);
  EXPECT_EQ(sent.cooldown, 60);
  const std::string mailed = server_.mailed_code(email, "register");
  ASSERT_EQ(mailed.size(), 6u);
  // The guess must differ from the mailed code, so it is 000000 unless that is the mailed one,
  // then 111111. The refusal must not use up the real code, which the next call sends.
  AccountReply wrong = account_post_with_device(base, "/api/v1/auth/register",
                                                credentials_body(email, "000000" == mailed ? "111111" : "000000",
                                                                 "pass word 1"), nullptr);
  EXPECT_EQ(wrong.error, kAccountBadCode);
  AccountReply signed_up =
      account_post_with_device(base, "/api/v1/auth/register", credentials_body(email, mailed, "pass word 1"), nullptr);
  ASSERT_EQ(signed_up.error, kAccountOk);
  EXPECT_EQ(signed_up.email, email);
  EXPECT_TRUE(signed_up.has_nickname);
  EXPECT_EQ(account_post_with_device(base, "/api/v1/auth/login", login_body(email, "pass word 2"), nullptr).error,
            kAccountBadCredentials);
  // The token from sign-up is enough here; no successful sign-in is needed first.
  AccountReply me = fetch_me(base, signed_up.token, nullptr);
  EXPECT_EQ(me.error, kAccountOk);
  EXPECT_EQ(me.email, email);

  // A ticket for this device, verified once by this device as the host.
  const std::string controller_fp(64, 'a');
  // The same made-up 64-character fingerprint goes into the request and both verifications, so the
  // replay below differs from the accepted call only in coming second.
  TicketReply ticket = request_connect_ticket(base, signed_up.token, code, controller_fp, "", "control", nullptr);
  ASSERT_EQ(ticket.status, TicketStatus::ok);
  EXPECT_EQ(ticket.expires_in, 120);
  VerifyReply verified = verify_connect_ticket(base, code, ticket.ticket, controller_fp, nullptr);
  ASSERT_EQ(verified.status, VerifyStatus::accepted) << verified.error;
  EXPECT_GT(verified.session_id, 0u);
  // A ticket is good for one verification. The second is refused by the server's answer, well
  // within the 120 seconds of its life.
  VerifyReply replayed = verify_connect_ticket(base, code, ticket.ticket, controller_fp, nullptr);
  EXPECT_EQ(replayed.status, VerifyStatus::ticket_refused);
  EXPECT_EQ(replayed.error, "ticket_invalid");

  // The session's heartbeat keeps the device online; its end report is taken.
  std::vector<uint64_t> kick;
  EXPECT_EQ(send_session_heartbeat(base, code, {{static_cast<int64_t>(verified.session_id), "relay", 10}}, &kick),
            200u);
  EXPECT_TRUE(kick.empty());
  std::vector<std::string> online;
  // Asks about two codes, of which the reply should list only the one with a live session.
  ASSERT_EQ(query_presence(base, {code, "123456780"}, &online, nullptr), kPresenceDone);
  EXPECT_EQ(online, std::vector<std::string>{code});
  EXPECT_EQ(send_session_end(base, code, static_cast<int64_t>(verified.session_id), 0, "relay", 10), 204u);
  ASSERT_EQ(query_presence(base, {code}, &online, nullptr), kPresenceDone);
  // The list still held the code from the earlier query, so an empty one shows both that the
  // device went offline and that the query replaces old contents.
  EXPECT_TRUE(online.empty());
}

TEST_F(RealServerTest, HostAndControllerPairThroughTheRelayWithAnAttestedKey) {
  // The plain HTTP base on loopback, as a one-machine run uses it.
  std::string code;
  ASSERT_EQ(register_device_code(server_.http_base(), "", "Relay PC", &code, nullptr), kRegisterDone);
  // Put in place before the dial, so the pairing's attestation can be checked against this
  // server's key. Both overrides last until the test ends.
  kvtest::EnvOverride attest(L"KELVARON_RELAY_ATTEST_PUB", utf8_to_wide(server_.attest_key()));
  kvtest::EnvOverride no_tunnel(L"KELVARON_RELAY_WS", L"off");
  set_relay_443_first_until(0);
  auto env = std::make_shared<ProcessIdentityEnv>();
  RelayRegistrar registrar(env);
  kvtest::RegistrarProbe probe;
  probe.registrar = &registrar;
  // Registers under the code the API gave out, which ties the relay registration to the device
  // that presence is asked about.
  registrar.start({server_.relay()}, code, probe.socket_callback(), probe.state_callback());
  ASSERT_TRUE(probe.wait_state(RelayState::Registered));

  std::vector<std::string> online;
  // No heartbeat was sent in this test, so the relay registration alone must make the device
  // online.
  ASSERT_EQ(query_presence(server_.http_base(), {code}, &online, nullptr), kPresenceDone);
  EXPECT_EQ(online, std::vector<std::string>{code}) << "registered at the relay is online";

  ResolveError error = ResolveError::None;
  RelayPairing pairing;
  const SOCKET controller = relay_connect_any({server_.relay()}, code, &error, nullptr, &pairing);
  ASSERT_NE(controller, 0u) << static_cast<int>(error);
  ASSERT_TRUE(probe.wait_sockets(1));
  // Both fingerprints must be that of the process key, which holds because the registrar was given
  // ProcessIdentityEnv.
  EXPECT_EQ(pairing.attested, identity_key().fingerprint());
  EXPECT_EQ(pairing.claim, identity_key().fingerprint());
  // Bytes pass both ways through the splice.
  SOCKET host = INVALID_SOCKET;
  {
    // The mutex guards the list that the probe's socket callback fills. The handle is copied out
    // so the lock is not held during the network calls below.
    std::lock_guard<std::mutex> lock(probe.mutex);
    host = probe.sockets[0];
  }
  ASSERT_TRUE(send_line(controller, "over the relay"));
  char got[512] = {};
  // Fatal, so a timeout or closed connection stops here instead of comparing an empty buffer.
  ASSERT_GT(recv_line(host, got, sizeof got, 8000), 0);
  EXPECT_STREQ(got, "over the relay");
  close_socket(controller);
  registrar.stop();
}

}  // namespace
