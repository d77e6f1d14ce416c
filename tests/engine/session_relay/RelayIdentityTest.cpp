// Hosts reached by device code through the relay fixture: the server's word
// on a first contact, a damaged word, and the lock-out after wrong passwords.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "core/relay/RelayDial.h"
#include "core/store/TrustStore.h"
#include "engine/session/SessionEngine.h"
#include "support/FakeRelay.h"
#include "support/SessionHost.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

// The fixture signs PIN statements with its own attestation key, which a
// test build may trust.
struct RelayTrust {
  // Both overrides are members, so they are in place before the constructor body runs. Each test
  // declares this struct ahead of its relay, controller, host and engine, and since C++ destroys
  // locals in reverse order, the settings outlast them all.
  kvtest::EnvOverride attest{L"KELVARON_RELAY_ATTEST_PUB", utf8_to_wide(kvtest::fixture_attest_key())};
  kvtest::EnvOverride no_tunnel{L"KELVARON_RELAY_WS", L"off"};
  RelayTrust() { set_relay_443_first_until(0); }
};

// The null output asks only whether a pin exists for the code, not which fingerprint it holds.
bool is_pinned(const std::string& code) { return TrustStore::instance().pinned_fingerprint(code, nullptr); }

// The two key files differ on purpose: the relay vouches for the owner's key while the handshake
// proves the impostor's. This must end as a failed verification and not as a first contact, so
// nothing is shown for the user to accept and nothing is pinned.
TEST(SessionRelay, AHostProvingAnotherIdentityThanTheServerVouchesForIsRefused) {
  kvtest::use_ui_dispatcher();
  RelayTrust trust;
  kvtest::FakeRelay relay;
  ASSERT_TRUE(relay.ok());
  kvtest::ControllerSetup controller(relay.text());
  kvtest::TempDir dir;
  const std::string code = "271828182";
  // Registered (and vouched for) under one key, proving another.
  kvtest::SessionHost host({.key_file = dir / L"impostor.key",
                            .relay = relay.text(),
                            .device = code,
                            .register_key = dir / L"owner.key"});
  ASSERT_TRUE(host.ok());

  SessionEngine engine;
  kvtest::EngineLog log(engine);
  engine.start(utf8_to_wide(code), L"", false, false);
  ASSERT_TRUE(log.wait_finished());
  EXPECT_EQ(log.ended, (std::vector<std::wstring>{L"对方设备验证失败，已断开"}));
  EXPECT_EQ(engine.end_code(), 20);
  // End code 20 also ends a plain first contact, where the failure is 7, so the 6 is what tells a
  // contradicted identity from an unknown one.
  EXPECT_EQ(engine.handshake_failure(), 6);
  EXPECT_TRUE(log.first_seen.empty());
  EXPECT_FALSE(is_pinned(code));
}

// A statement with a bad signature counts as no statement at all. The result is the ordinary
// first-contact check, with the host's own fingerprint shown and no pin, and not the refusal that
// a contradicting statement brings.
TEST(SessionRelay, ADamagedServerWordMakesTheUserCheck) {
  kvtest::use_ui_dispatcher();
  RelayTrust trust;
  kvtest::FakeRelay relay(nlohmann::json{{"pin", "badsig"}});
  ASSERT_TRUE(relay.ok());
  kvtest::ControllerSetup controller(relay.text());
  kvtest::TempDir dir;
  const std::string code = "161803398";
  kvtest::SessionHost host({.key_file = dir / L"host.key", .relay = relay.text(), .device = code});
  ASSERT_TRUE(host.ok());

  SessionEngine engine;
  kvtest::EngineLog log(engine);
  engine.start(utf8_to_wide(code), L"", false, false);
  ASSERT_TRUE(log.wait_finished());
  EXPECT_EQ(log.ended, (std::vector<std::wstring>{L"首次连接，请核对对方设备指纹"}));
  ASSERT_EQ(log.first_seen.size(), 1u);
  EXPECT_EQ(log.first_seen[0].first, utf8_to_wide(code));
  EXPECT_EQ(log.first_seen[0].second, utf8_to_wide(short_fingerprint(host.fingerprint())));
  EXPECT_FALSE(is_pinned(code));
}

// The host goes away once the session began: every reconnect attempt through
// the server reads as a reconnect, never as the first connect's relay step.
TEST(SessionRelay, ReconnectingToAHostThatIsGoneSaysSoUntilTheEnd) {
  kvtest::use_ui_dispatcher();
  RelayTrust trust;
  kvtest::FakeRelay relay;
  ASSERT_TRUE(relay.ok());
  kvtest::ControllerSetup controller(relay.text());
  kvtest::TempDir dir;
  const std::string code = "161803399";
  kvtest::SessionHost host(
      {.key_file = dir / L"host.key", .script = "hello;state;await:1;exit", .relay = relay.text(), .device = code});
  ASSERT_TRUE(host.ok());
  kvtest::JumpClock clock;

  SessionEngine engine;
  kvtest::EngineLog log(engine);
  engine.start(utf8_to_wide(code), L"", false, false);
  // The wait covers the first connect, the session and the reconnect attempts up to the final end,
  // hence the long limit.
  ASSERT_TRUE(log.wait_finished(120000));
  ASSERT_FALSE(log.ended.empty());
  // Statuses before the first reconnect are skipped, because the first connect may rightly report
  // the relay step. Only those from attempt 1 onwards must be free of it.
  const auto reconnecting = std::find(log.statuses.begin(), log.statuses.end(), L"正在重连（第 1 次）…");
  ASSERT_NE(reconnecting, log.statuses.end()) << "the session never reconnected";
  EXPECT_EQ(std::count(reconnecting, log.statuses.end(), L"正在经服务器中转…"), 0);
}

TEST(SessionRelay, CutHandshakesAfterWrongPasswordsReadAsALockOut) {
  kvtest::use_ui_dispatcher();
  RelayTrust trust;
  kvtest::FakeRelay relay;
  ASSERT_TRUE(relay.ok());
  kvtest::ControllerSetup controller(relay.text());
  kvtest::TempDir dir;
  const std::string code = "141421356";
  // The cuts line up with the attempts below: 1 to 3 get an answer about the password, 4 and 5 are
  // cut during the handshake.
  kvtest::SessionHost host({.key_file = dir / L"host.key",
                            .password = "right",
                            .require_password = true,
                            .cuts = "4,5",
                            .relay = relay.text(),
                            .device = code});
  ASSERT_TRUE(host.ok());
  kvtest::JumpClock clock;

  SessionEngine engine;
  kvtest::EngineLog log(engine);
  // Clearing the list makes the returned text belong to this attempt. An empty string means no end
  // was reported, which fails the caller's comparison.
  auto attempt = [&] {
    log.ended.clear();
    engine.start(utf8_to_wide(code), L"wrong", false, false);
    EXPECT_TRUE(log.wait_finished());
    return log.ended.empty() ? std::wstring() : log.ended.back();
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt(), L"密码错误，请向对方确认");
  EXPECT_EQ(attempt(), L"密码错误次数过多，请稍后重试");
  EXPECT_EQ(engine.end_code(), 14);
  // The fifth attempt is cut just like the fourth, but with the clock moved on by 6000 it reads as
  // an ordinary connection failure, 12 instead of 14.
  clock.advance(6000);
  EXPECT_EQ(attempt(), L"连接失败，请重试");
  EXPECT_EQ(engine.end_code(), 12);
  engine.stop();
}

}  // namespace
