// Bad codes and broken handshakes, direct and through the relay, and the
// lockouts they earn; the host's clock is moved on instead of waiting.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "engine/session/SessionEngine.h"
#include "support/HostHarness.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

namespace kvtest {
namespace {

using nlohmann::json;

size_t log_count(HostProgram& host, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : host.process.logs())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// Handshake attempts with codes, each a connection of its own from one
// controller process (link_peer --tries): what the host judges is the
// connection, its address and its handshake, never the process.
class CodeTries {
 public:
  ~CodeTries() {
    if (::testing::Test::HasFailure())
      for (const std::string& line : process_.logs()) fprintf(stderr, "code tries: %s\n", line.c_str());
  }
  // True when the attempt's handshake went through.
  bool attempt(uint16_t port, const std::string& code, const std::string& from, const std::wstring& key) {
    if (!process_.running() &&
        !process_.start(L"\"" + exe_dir() + L"\\link_peer.exe\" --tries --handshake-ms " +
                        std::to_wstring(kHandshakeStepMs)))
      return false;
    json line = {{"port", port}, {"password", code}, {"from", from}};
    if (!key.empty()) line["key_file"] = kelvaron::wide_to_utf8(key);
    const size_t before = process_.event_count();
    if (!process_.send(line)) return false;
    return process_.wait_for("connected", kSlowMs, before).value("ok", false);
  }

 private:
  ScriptedProcess process_;
};

// Waits for the host's log line about one more attempt (the n-th of its kind).
bool logged_times(HostProgram& host, const std::string& text, size_t n) {
  for (int waited = 0; waited < kSlowMs; waited += 50) {
    if (log_count(host, text) >= n) return true;
    Sleep(50);
  }
  return false;
}

// The last host log line holding `text`.
std::string last_log(HostProgram& host, const std::string& text) {
  std::string found;
  for (const std::string& line : host.process.logs())
    if (line.find(text) != std::string::npos) found = line;
  return found;
}

void advance(HostProgram& host, int64_t ms) {
  const size_t from = host.process.event_count();
  host.command({{"cmd", "advance"}, {"ms", ms}});
  ASSERT_FALSE(host.process.wait_for("advanced", kSlowMs, from).empty());
}

class Lockouts : public ::testing::Test {
 protected:
  // The host's lockout clock stands still from the start: a lock ends when
  // the test moves the clock past it, never because the machine was slow.
  bool start_frozen(const std::string& answer = "never") {
    if (!host.start(answer)) return false;
    const size_t from = host.process.event_count();
    host.command({{"cmd", "freeze_clock"}, {"on", true}});
    return !host.process.wait_for("frozen", kSlowMs, from).empty();
  }

  // One handshake attempt with a code; true when it went through.
  bool try_code(uint16_t port, const std::string& code, const std::string& from = "", const std::wstring& key = L"") {
    return tries_.attempt(port, code, from, key);
  }

  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  SmallScreen small_screen_;  // no test here looks at the host's picture
  HostProgram host;
  CodeTries tries_;
};

TEST_F(Lockouts, BadCodesFromOneAddressLockItOutLongerEachTime) {
  ASSERT_TRUE(start_frozen());
  const std::string good = host.password();
  // A mistyped code followed by the right one leaves nothing behind.
  EXPECT_FALSE(try_code(host.port, "000000"));
  EXPECT_TRUE(try_code(host.port, good));
  ASSERT_TRUE(logged_times(host, "bad access code from 127.0.0.1 (lockout 0 ms)", 1));
  // The host serves one session at a time and runs no handshake meanwhile: a
  // controller that tries while the vanished one is still being served gives
  // up unanswered, and its code is never judged. Wait for the end.
  ASSERT_TRUE(logged_times(host, "controller session ended", 1));
  // The lock each bad code earns. From the 5th on the address is refused
  // until 1 ms before the lock runs out, and the next code is judged once it
  // has. Before the 11th the clock also passes the bad-code window, as
  // attempts spread over hours do; without it the 11th would be the 12th bad
  // code in the window and renew the code.
  const int64_t lockouts[] = {0, 0, 0, 0, 5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000};
  constexpr int64_t kWindowMs = 600000;
  size_t refusals = 0;
  for (int attempt = 1; attempt <= 13; ++attempt) {
    const int64_t lockout = lockouts[attempt - 1];
    const size_t before = log_count(host, "bad access code from 127.0.0.1");
    EXPECT_FALSE(try_code(host.port, "111111"));
    ASSERT_TRUE(logged_times(host, "bad access code from 127.0.0.1", before + 1)) << attempt;
    const std::string last = last_log(host, "bad access code from 127.0.0.1");
    EXPECT_NE(last.find("(lockout " + std::to_string(lockout) + " ms)"), std::string::npos) << attempt << ": " << last;
    if (attempt == 4) {
      // A handshake that proves no password says nothing about the guesser:
      // it must not clear the count.
      Controller unbound;
      ASSERT_TRUE(unbound.connect(host.port));
      unbound.process.send({{"cmd", "exit"}});
      ASSERT_TRUE(logged_times(host, "controller session ended", 2));
    }
    if (lockout == 0) continue;
    ASSERT_NO_FATAL_FAILURE(advance(host, lockout - 1));
    // While locked the address does not even reach a handshake, right code or not.
    EXPECT_FALSE(try_code(host.port, good)) << attempt;
    ASSERT_TRUE(logged_times(host, "refusing 127.0.0.1: locked out for 1 ms (", ++refusals)) << attempt;
    ASSERT_NO_FATAL_FAILURE(advance(host, attempt == 10 ? 1 + kWindowMs : 1));
  }
  // The last lock has just run out: the right code gets in.
  EXPECT_TRUE(try_code(host.port, good));
  EXPECT_FALSE(host.fired(11)) << "attempts spread over hours renew nothing";
}

TEST_F(Lockouts, TwelveBadCodesFromTwelveSourcesRenewTheCodeOnce) {
  ASSERT_TRUE(start_frozen("allow"));
  const std::string old = host.password();
  // A controller that may come back without a question once its link is lost.
  TempDir keys;
  const std::wstring key = keys / L"k";
  {
    Controller first;
    ASSERT_TRUE(first.connect(host.port, "", old, key));
    first.hello(0x8, "first", 4711);
    ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs).empty());
    const size_t from = host.process.event_count();
    first.process.send({{"cmd", "exit"}});
    ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, from).empty());
  }
  for (int i = 2; i <= 13; ++i) {
    const std::string source = "127.0.0." + std::to_string(i);
    EXPECT_FALSE(try_code(host.port, "000000", source)) << source;
    ASSERT_TRUE(logged_times(host, "bad access code from " + source, 1)) << source;
  }
  const json renewed = host.signal(11, [](const json& a) { return a[0] == "多次密码错误，临时密码已更换"; }, kSlowMs);
  ASSERT_FALSE(renewed.empty());
  size_t renewals = 0;
  for (const json& e : host.process.events()) {
    if (e.value("signal", -1) == 11 && e["args"][0] == "多次密码错误，临时密码已更换") ++renewals;
  }
  EXPECT_EQ(renewals, 1u);
  const std::string fresh = host.password();
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(try_code(host.port, old, "127.0.0.20")) << "the old code is gone";
  // The resume record is gone too: coming back with the new code is a new session.
  Controller back;
  ASSERT_TRUE(back.connect(host.port, "", fresh, key));
  const size_t from = host.process.event_count();
  back.hello(0x8, "first", 4711);
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs, from).empty());
  back.control(15, 0);
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, from).empty());
  EXPECT_EQ(host.history().back().value("admitted", ""), "temp_code") << "not resumed";
}

// Garbage instead of a handshake, through the stand-in relay.
void send_garbage(uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char junk[64] = "this is no handshake at all, just noise on the line.........";
    send(s, junk, sizeof junk, 0);
    shutdown(s, SD_SEND);
    char drain[256];
    // Until the host has closed it (a safety net for a loaded machine).
    const DWORD wait = kSlowMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
    while (recv(s, drain, sizeof drain, 0) > 0) {
    }
  }
  closesocket(s);
}

TEST_F(Lockouts, RelayNoiseNeverKeepsOutAnAdmittedRelayedDevice) {
  ASSERT_TRUE(start_frozen("allow"));
  host.command({{"cmd", "relay_listen"}, {"route", ""}});
  const json relay = host.process.wait_for("relay_port", kSlowMs);
  const uint16_t relay_port = relay.value("port", 0);
  ASSERT_NE(relay_port, 0);

  TempDir keys;
  const std::wstring known = keys / L"known";
  {
    Controller first;
    ASSERT_TRUE(first.connect(relay_port, "", host.password(), known));
    first.hello();
    ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs).empty());
    const size_t from = host.process.event_count();
    first.control(15, 0);
    ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, from).empty());
  }
  // Broken handshakes and wrong codes from fresh identities, route-less.
  for (int i = 0; i < 6; ++i) {
    send_garbage(relay_port);
    ASSERT_TRUE(logged_times(host, "refused relay: no/garbled handshake", static_cast<size_t>(i + 1))) << i;
    const size_t before = log_count(host, "bad access code from relay") + log_count(host, "refusing relay controller");
    EXPECT_FALSE(try_code(relay_port, "000000", "", keys / (L"fresh" + std::to_wstring(i))));
    for (int w = 0; w < 400; ++w) {
      if (log_count(host, "bad access code from relay") + log_count(host, "refusing relay controller") > before) break;
      Sleep(50);
    }
  }
  // The admitted device still gets in; a new one with the right code does not.
  // (The temporary code was renewed when the first session ended.)
  Controller known_again;
  EXPECT_TRUE(known_again.connect(relay_port, "", host.password(), known));
  known_again.process.kill();
  EXPECT_FALSE(try_code(relay_port, host.password(), "", keys / L"newcomer"));
  EXPECT_TRUE(host.process.wait_log("only already-seen devices get in for now"));
}

TEST_F(Lockouts, RelayRouteWhoseOwnKeyIsLockedIsClosed) {
  ASSERT_TRUE(start_frozen());
  const std::string route = "relay:relay.test:7443:198.51.100.7:40000";
  host.command({{"cmd", "relay_listen"}, {"route", route}});
  const uint16_t relay_port = host.process.wait_for("relay_port", kSlowMs).value("port", 0);
  ASSERT_NE(relay_port, 0);
  const std::string refusing = "refusing relay sessions from " + route + ": locked out for";
  // The fifth broken handshake locks the route for 5 s.
  for (int i = 0; i < 5; ++i) {
    send_garbage(relay_port);
    ASSERT_TRUE(logged_times(host, "no/garbled handshake", static_cast<size_t>(i + 1))) << i;
  }
  EXPECT_NE(last_log(host, "no/garbled handshake").find("(lockout 5000 ms)"), std::string::npos);
  // The route's own lock closes its sockets before any handshake, and says so
  // once per 10 s.
  for (int i = 0; i < 4; ++i) send_garbage(relay_port);
  ASSERT_TRUE(logged_times(host, refusing, 1));
  // Once the lock has run out the next one is heard (and locks for 10 s);
  // the route is refused again, without a second line until 10 s after the first.
  ASSERT_NO_FATAL_FAILURE(advance(host, 5000));
  send_garbage(relay_port);
  ASSERT_TRUE(logged_times(host, "no/garbled handshake", 6));
  EXPECT_NE(last_log(host, "no/garbled handshake").find("(lockout 10000 ms)"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(advance(host, 4999));
  send_garbage(relay_port);
  ASSERT_NO_FATAL_FAILURE(advance(host, 1));
  send_garbage(relay_port);
  ASSERT_TRUE(logged_times(host, refusing, 2));
  EXPECT_NE(last_log(host, refusing).find("locked out for 5000 ms"), std::string::npos) << last_log(host, refusing);
  // Every line before the second is in: the refusals between logged nothing
  // and reached no handshake.
  EXPECT_EQ(log_count(host, refusing), 2u) << "one line per 10 s";
  EXPECT_EQ(log_count(host, "no/garbled handshake"), 6u);
}

// What the controller's own session engine reads from this host's lock-out:
// through the relay the host refuses the locked controller in the handshake,
// directly it closes the connection before one. Either way, right after the
// wrong passwords, the person is told to wait, not that they are refused.
TEST_F(Lockouts, TheControllerReadsTheLockOutAsTooManyWrongPasswords) {
  ASSERT_TRUE(start_frozen());
  host.command({{"cmd", "relay_listen"}, {"route", ""}});
  const uint16_t relay_port = host.process.wait_for("relay_port", kSlowMs).value("port", 0);
  ASSERT_NE(relay_port, 0);
  use_ui_dispatcher();
  ControllerSetup controller;
  kelvaron::SessionEngine engine;
  EngineLog log(engine);
  struct Route {
    uint16_t port;
    const char* refusal;  // the host's log line for the locked attempt
  };
  const Route routes[] = {{relay_port, "locked out after repeated failures"},
                          {host.port, "refusing 127.0.0.1: locked out for"}};
  for (const Route& route : routes) {
    const std::wstring target = kelvaron::utf8_to_wide("127.0.0.1:" + std::to_string(route.port));
    auto attempt = [&] {
      log.ended.clear();
      engine.start(target, L"wrong", false, false);
      EXPECT_TRUE(log.wait_finished());
      return log.ended.empty() ? std::wstring() : log.ended.back();
    };
    // The host counts four wrong passwords free and locks on the fifth.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt(), L"密码错误，请向对方确认") << route.port << " " << i;
    EXPECT_EQ(attempt(), L"密码错误次数过多，请稍后重试") << route.port;
    EXPECT_EQ(engine.end_code(), 14);
    EXPECT_TRUE(host.process.wait_log(route.refusal)) << route.refusal;
  }
}

}  // namespace
}  // namespace kvtest
