// Second factors after the code, and the one-time code of a reverse
// connection, between two processes.
#include <gtest/gtest.h>

#include "core/base/Base32.h"
#include "core/base/Text.h"
#include "core/base/Totp.h"
#include "core/link/IdentityKey.h"
#include "support/HostHarness.h"

namespace kvtest {
namespace {

using nlohmann::json;

constexpr uint32_t kCanFactors = 0x8 | 0x800000 | 0x1000000;
const std::string kKeyText = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

bool state_is(const json& args, int state) { return args.is_array() && !args.empty() && args[0] == state; }

uint32_t code_at(uint64_t step) {
  std::vector<uint8_t> key;
  kelvaron::base32_decode(kKeyText, &key);
  uint32_t code = 0;
  kelvaron::totp_code(key, step, &code);
  return code;
}

class Factors : public ::testing::Test {
 protected:
  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  SmallScreen small_screen_;  // no test here looks at the host's picture
  EnvOverride os_password_{L"KELVARON_OSLOGIN_TEST_PASSWORD", L"console-secret"};
  HostProgram host;
};

TEST_F(Factors, CodeOfThisOrThePreviousStepPassesOnce) {
  host.settings({{"totp", 1}, {"totp_enc", HostProgram::protect(kKeyText)}});
  ASSERT_TRUE(host.start());
  // The host's wall clock stands in the middle of one step.
  const uint64_t step = kelvaron::totp_step(kelvaron::wall_ms());
  host.command({{"cmd", "freeze_wall"}, {"ms", static_cast<int64_t>(step) * 30000 + 15000}});
  ASSERT_FALSE(host.process.wait_for("frozen", kSlowMs).empty());
  const std::string code = host.password();
  {
    Controller controller;
    ASSERT_TRUE(controller.connect(host.port, "", code));
    controller.hello(kCanFactors);
    const json ask = controller.message(6, 30, kSlowMs);
    ASSERT_FALSE(ask.empty());
    EXPECT_EQ(ask["value"], 3);
    controller.control(31, code_at(step - 1));
    ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs).empty());
    const size_t from = host.process.event_count();
    controller.control(15, 0);
    ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, from).empty());
    EXPECT_EQ(host.history().back().value("admitted", ""), "temp_code+totp");
  }
  // The same code again, and one two steps old, are wrong: asked again with
  // the tries left and the "wrong" bit, and the third wrong answer ends it.
  Controller second;
  ASSERT_TRUE(second.connect(host.port, "", host.password())) << "the code was renewed after the session";
  second.hello(kCanFactors);
  ASSERT_FALSE(second.message(6, 30, kSlowMs).empty());
  const size_t before = second.process.event_count();
  second.control(31, code_at(step - 1));
  const json retry = second.process.wait_event(
      [](const json& e) { return e.value("kind", -1) == 30 && e.value("value", 0) == 0x102; }, kSlowMs, before);
  EXPECT_FALSE(retry.empty());
  second.control(31, code_at(step - 2));
  EXPECT_FALSE(second.process.wait_event(
                      [](const json& e) { return e.value("kind", -1) == 30 && e.value("value", 0) == 0x101; }, kSlowMs,
                      before)
                   .empty());
  second.control(31, 999999);
  const json end = second.end_session(kSlowMs);
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end["value"], 2);
  EXPECT_TRUE(host.process.wait_log("wrong two-factor code, 0 tries left"));
}

TEST_F(Factors, BothFactorsAndAnUnusableKey) {
  host.settings({{"totp", 1}, {"totp_enc", HostProgram::protect(kKeyText)}, {"os_login", 1}});
  ASSERT_TRUE(host.start());
  const std::string code = host.password();
  Controller controller;
  ASSERT_TRUE(controller.connect(host.port, "", code));
  const uint64_t step = kelvaron::totp_step(kelvaron::wall_ms());
  host.command({{"cmd", "freeze_wall"}, {"ms", static_cast<int64_t>(step) * 30000 + 15000}});
  ASSERT_FALSE(host.process.wait_for("frozen", kSlowMs).empty());
  controller.hello(kCanFactors);
  ASSERT_FALSE(controller.message(6, 30, kSlowMs).empty());
  controller.control(31, code_at(step));
  const json ask = controller.message(6, 32, kSlowMs);
  ASSERT_FALSE(ask.empty());
  EXPECT_EQ(ask["value"], 3);
  controller.process.send({{"cmd", "send"}, {"type", 16}, {"text", "console-secret"}});
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs).empty());
  const size_t from = host.process.event_count();
  controller.control(15, 0);
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, from).empty());
  EXPECT_EQ(host.history().back().value("admitted", ""), "temp_code+totp+os");
  ASSERT_TRUE(host.log_caught_up());
  EXPECT_FALSE(host.process.has_log("console-secret")) << "no secret reaches the log";

  HostProgram broken;
  broken.settings({{"totp", 1}, {"totp_enc", "bm90IGEgcHJvdGVjdGVkIGJsb2I="}});
  ASSERT_TRUE(broken.start());
  Controller refused;
  ASSERT_TRUE(refused.connect(broken.port, "", broken.password()));
  refused.hello(kCanFactors);
  const json end = refused.end_session(kSlowMs);
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end["value"], 5);
  EXPECT_FALSE(
      broken.signal(11, [](const json& a) { return a[0] == "双因素验证密钥读取失败，已拒绝连接，请重新绑定或关闭"; }).empty());
}

// Every wrong Windows password is checked against the console user's account
// and counts towards its own lockout, whoever sends it: the computer checks
// five wrong ones an hour over all sessions and sources, then asks for none
// until the oldest is an hour old (on the host's clock).
// One session to `host` that answers the Windows password `wrong` times
// wrongly (or, unasked, expects no ask); its end reason, -1 when it had none.
int64_t wrong_password_session(HostProgram& host, int wrong, bool asked) {
  Controller c;
  c.attempts = 40;  // the host closes new connections for 3 s after it ends a session
  if (!c.connect(host.port, "", host.password())) return -1;
  c.hello(kCanFactors);
  if (asked) {
    const json ask = c.message(6, 32, kSlowMs);
    EXPECT_FALSE(ask.empty());
    if (ask.empty()) return -1;
    EXPECT_EQ(ask["value"], 3);
    for (int i = 0; i < wrong; ++i) {
      const size_t from = c.process.event_count();
      c.process.send({{"cmd", "send"}, {"type", 16}, {"text", "wrong-" + std::to_string(i)}});
      if (i + 1 < wrong) {
        EXPECT_FALSE(c.message(6, 32, kSlowMs, from).empty()) << "asked again after wrong answer " << i + 1;
      }
    }
  }
  const json end = c.end_session(kSlowMs);
  if (!asked) {
    EXPECT_TRUE(c.message(6, 32, 0).empty()) << "refused without an ask";
  }
  return end.empty() ? -1 : end.value("value", int64_t{-1});
}

TEST_F(Factors, WrongWindowsPasswordsAreBoundedForTheComputerOverTime) {
  host.settings({{"os_login", 1}});
  ASSERT_TRUE(host.start());
  const auto session = [&](int wrong, bool asked) { return wrong_password_session(host, wrong, asked); };
  EXPECT_EQ(session(3, true), 6);
  EXPECT_TRUE(host.process.wait_log("wrong Windows password, 0 tries left"));
  // A new session proves the code, which clears the source's count, but not
  // the computer's: its second wrong answer is the fifth.
  EXPECT_EQ(session(2, true), 6);
  EXPECT_TRUE(host.process.wait_log("Windows password: 5 wrong answers on this computer within the hour"));
  EXPECT_EQ(session(0, false), 6);
  EXPECT_FALSE(
      host.signal(11, [](const json& a) { return a[0] == "Windows 密码错误次数过多，暂停验证，已断开"; }).empty());

  const size_t from = host.process.event_count();
  host.command({{"cmd", "advance"}, {"ms", 3600000}});
  ASSERT_FALSE(host.process.wait_for("advanced", kSlowMs, from).empty());
  Controller later;
  ASSERT_TRUE(later.connect(host.port, "", host.password()));
  later.hello(kCanFactors);
  EXPECT_FALSE(later.message(6, 32, kSlowMs).empty()) << "asked again an hour after the first wrong answer";
}

// The computer's budget holds across its hosting processes and their
// restarts: a second host on the same machine folder gets no more, and
// neither does a host started again.
TEST_F(Factors, TheWrongPasswordBudgetIsTheComputersNotTheProcesss) {
  TempDir machine;
  EnvOverride machine_dir(L"KELVARON_TEST_MACHINE_DATA", machine.path());
  host.settings({{"os_login", 1}});
  ASSERT_TRUE(host.start());
  EXPECT_EQ(wrong_password_session(host, 3, true), 6);
  {
    HostProgram other;
    other.settings({{"os_login", 1}});
    ASSERT_TRUE(other.start());
    EXPECT_EQ(wrong_password_session(other, 2, true), 6);
    EXPECT_TRUE(other.process.wait_log("Windows password: 5 wrong answers on this computer within the hour"))
        << "the other process's wrong answers counted";
  }
  HostProgram restarted;
  restarted.settings({{"os_login", 1}});
  ASSERT_TRUE(restarted.start());
  EXPECT_EQ(wrong_password_session(restarted, 0, false), 6) << "a new process is asked nothing either";
}

class Reverse : public ::testing::Test {
 protected:
  // The one-time code's 90 s run on the host's clock, which stands still
  // from the start and moves only when the test moves it.
  bool start_frozen() {
    if (!host.start()) return false;
    const size_t from = host.process.event_count();
    host.command({{"cmd", "freeze_clock"}, {"on", true}});
    return !host.process.wait_for("frozen", kSlowMs, from).empty();
  }
  void advance(int64_t ms) {
    const size_t from = host.process.event_count();
    host.command({{"cmd", "advance"}, {"ms", ms}});
    ASSERT_FALSE(host.process.wait_for("advanced", kSlowMs, from).empty());
  }

  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  SmallScreen small_screen_;  // no test here looks at the host's picture
  HostProgram host;
  TempDir keys;
};

TEST_F(Reverse, OneTimeCodeAdmitsTheInvitedPeerOnceWithin90Seconds) {
  ASSERT_TRUE(start_frozen());
  const std::wstring invited_key = keys / L"invited";
  const std::string invited = kelvaron::IdentityKey::load_or_create(invited_key)->fingerprint();
  const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  host.command({{"cmd", "arm_reverse"}, {"code", code}, {"fp", invited}});
  ASSERT_TRUE(host.process.wait_log("reverse: waiting 90 s for"));
  // Another device that proves the code is refused.
  {
    Controller other;
    ASSERT_TRUE(other.connect(host.port, "", code, keys / L"other"));
    other.hello();
    const json end = other.end_session(kSlowMs);
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(end["value"], 11);
    EXPECT_TRUE(host.process.wait_log("reverse: the one-time code came from another device or too late, dropping"));
  }
  // The last moment of the 90 s.
  ASSERT_NO_FATAL_FAILURE(advance(90000));
  std::unique_ptr<Controller> back = connect_when_let_in(host.port, invited_key, code);
  ASSERT_TRUE(back);
  Controller& invited_peer = *back;
  invited_peer.hello();
  const json admitted = host.signal(18, nullptr, kSlowMs);
  ASSERT_FALSE(admitted.empty());
  EXPECT_EQ(admitted["args"][0], invited);
  const size_t from = host.process.event_count();
  invited_peer.control(15, 0);
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, from).empty());
  EXPECT_EQ(host.history().back().value("admitted", ""), "reverse");
  // Used once: the code is gone.
  Controller twice;
  EXPECT_FALSE(twice.connect(host.port, "", code, invited_key));
}

TEST_F(Reverse, UnusedCodeRunsOutAfter90Seconds) {
  ASSERT_TRUE(start_frozen());
  const std::wstring invited_key = keys / L"invited";
  const std::string invited = kelvaron::IdentityKey::load_or_create(invited_key)->fingerprint();
  host.command({{"cmd", "arm_reverse"}, {"code", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}, {"fp", invited}});
  ASSERT_TRUE(host.process.wait_log("reverse: waiting 90 s for"));
  ASSERT_NO_FATAL_FAILURE(advance(90001));
  EXPECT_FALSE(host.signal(19, nullptr, kSlowMs).empty());
  EXPECT_TRUE(host.process.wait_log("reverse: nobody came back in time, the one-time code is gone"));
  Controller late;
  EXPECT_FALSE(late.connect(host.port, "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", invited_key));
}

TEST_F(Reverse, InvitationsFromTheControllerReachTheInterfaceWhenWellFormed) {
  ASSERT_TRUE(host.start("allow"));
  Controller controller;
  ASSERT_TRUE(controller.connect(host.port));
  controller.hello();
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs).empty());
  controller.process.send({{"cmd", "send"}, {"type", 22}, {"text", "ABCDEFGHIJKLMNOPQRSTUVWXY0\n1\n"}});
  EXPECT_TRUE(host.process.wait_log("reverse: malformed invite dropped"));
  controller.process.send({{"cmd", "send"}, {"type", 22}, {"text", "ABCDEFGHIJKLMNOPQRSTUVWXYZ\n\n10.0.0.5:19000"}});
  const json invite = host.signal(17, nullptr, kSlowMs);
  ASSERT_FALSE(invite.empty());
  EXPECT_EQ(invite["args"][0]["address"], "10.0.0.5:19000");
  EXPECT_EQ(invite["args"][2], controller.connected_event()["own_fingerprint"]);
  EXPECT_TRUE(host.process.wait_log("reverse: the controller asks this device to control it back (by address)"));
}

}  // namespace
}  // namespace kvtest
