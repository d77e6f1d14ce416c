// The engine thread's attempt loop and session loop against the scripted
// host: reconnecting after a drop, the host's end, the user's stop, the host
// gone silent, the history records, the lock-out after wrong passwords.
#include <gtest/gtest.h>

#include "core/base/Text.h"
#include "core/store/SessionHistory.h"
#include "core/store/TrustStore.h"
#include "engine/session/SessionEngine.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/SessionHost.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

size_t count_prefix(const std::vector<std::wstring>& texts, const std::wstring& prefix) {
  size_t n = 0;
  for (const auto& t : texts) n += t.rfind(prefix, 0) == 0;
  return n;
}

TEST(SessionLoop, ADropReconnectsWithBackOffAndGivesUpAfterTheWindow) {
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  kvtest::TempDir dir;
  // The host goes away for good once the Hello came.
  kvtest::SessionHost host({.key_file = dir / L"host.key", .script = "await:1;exit"});
  ASSERT_TRUE(host.ok());
  kvtest::JumpClock clock;

  SessionEngine engine;
  kvtest::EngineLog log(engine);
  engine.start(utf8_to_wide(host.address()), L"", false, false);
  ASSERT_TRUE(log.wait_finished(120000));

  EXPECT_EQ(engine.end_code(), 19);
  EXPECT_EQ(log.ended, (std::vector<std::wstring>{L"重连失败，连接已断开"}));
  EXPECT_TRUE(log.saw_status(L"正在重连（第 1 次）…"));
  EXPECT_TRUE(log.saw_status(L"正在重连（第 2 次）…"));
  // 500 ms after the drop, then 500, 1000, 2000 and 4000 between attempts.
  const std::vector<int64_t> pauses = clock.pauses();
  ASSERT_GE(pauses.size(), 6u);
  EXPECT_EQ(std::vector<int64_t>(pauses.begin(), pauses.begin() + 6),
            (std::vector<int64_t>{500, 500, 1000, 2000, 4000, 4000}));
  int64_t waited = 0;
  for (const int64_t p : pauses) waited += p;
  EXPECT_GE(waited, 24000);  // the last attempt comes more than 25 s after the drop
  EXPECT_EQ(log.states.front(), 1);
  EXPECT_EQ(log.states[1], 2);
  EXPECT_EQ(log.states[2], 3);
  EXPECT_EQ(log.states.back(), 0);
  EXPECT_EQ(log.summaries, 1);
  // The history calls it lost, not completed.
  const std::vector<HistoryItem> recent = SessionHistory::instance().recent(1);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_TRUE(recent[0].authorized);
  EXPECT_EQ(recent[0].reason, kHistoryReasonLinkLost);
  EXPECT_EQ(recent[0].detail, "重连失败，连接已断开");
}

TEST(SessionLoop, EachEndIsRecordedInHistory) {
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  kvtest::TempDir dir;
  SessionEngine engine;
  kvtest::EngineLog log(engine);

  {  // The user stops: the host hears EndSession 0, the end is the user's.
    kvtest::SessionHost host({.key_file = dir / L"a.key", .script = "hello;state"});
    ASSERT_TRUE(host.ok());
    engine.start(utf8_to_wide(host.address()), L"", false, false);
    ASSERT_TRUE(log.wait_connected());
    ASSERT_TRUE(host.wait_message(1));
    engine.stop();
    ASSERT_TRUE(log.wait_finished());
    EXPECT_EQ(engine.end_code(), 1);
    EXPECT_TRUE(log.ended.empty());
    ASSERT_TRUE(host.wait_message(6, 15));
    const auto messages = host.messages();
    EXPECT_EQ(messages.back().value("kind", -1), 15);
    EXPECT_EQ(messages.back().value("value", -1), 0);
  }
  {  // The host ends it, then closes: its reason is the end, no reconnect.
    kvtest::SessionHost host({.key_file = dir / L"b.key", .script = "hello:3:Desk B;state;end:10;close"});
    ASSERT_TRUE(host.ok());
    log.statuses.clear();
    engine.start(utf8_to_wide(host.address()), L"", false, false);
    ASSERT_TRUE(log.wait_finished());
    EXPECT_EQ(engine.end_code(), 16);
    EXPECT_EQ(log.ended, (std::vector<std::wstring>{L"对方连接数已满，请稍后重试"}));
    EXPECT_EQ(count_prefix(log.statuses, L"正在重连"), 0u);
  }
  {  // Never connected.
    engine.start(utf8_to_wide("127.0.0.1:" + std::to_string(kvtest::closed_port())), L"", false, false);
    ASSERT_TRUE(log.wait_finished());
    EXPECT_EQ(engine.end_code(), 12);
  }
  engine.stop();

  const std::vector<HistoryItem> recent = SessionHistory::instance().recent(3);
  ASSERT_EQ(recent.size(), 3u);
  // Newest first.
  EXPECT_EQ(recent[0].reason, kHistoryReasonFailed);
  EXPECT_FALSE(recent[0].authorized);
  EXPECT_EQ(recent[0].detail, "无法连接对方，请检查地址和网络");
  EXPECT_EQ(recent[1].reason, kHistoryReasonClosed);
  EXPECT_EQ(recent[1].detail, "对方连接数已满，请稍后重试");
  EXPECT_EQ(recent[1].fp, kvtest::key_file_fingerprint(dir / L"b.key"));
  EXPECT_EQ(recent[2].reason, kHistoryReasonLocalClose);
  EXPECT_TRUE(recent[2].authorized);
  EXPECT_TRUE(recent[2].outgoing);
  EXPECT_EQ(recent[2].fp, kvtest::key_file_fingerprint(dir / L"a.key"));
}

TEST(SessionLoop, AHostGoneSilentIsDroppedAfterTwelveSeconds) {
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  kvtest::TempDir dir;
  // The host answers no ping: its hello and state are all the engine hears.
  kvtest::SessionHost host({.key_file = dir / L"host.key", .script = "silence;hello;state"});
  ASSERT_TRUE(host.ok());
  kvtest::LogCapture capture;
  // Time stands until the test moves it, so the host is heard at one instant.
  kvtest::JumpClock clock;
  clock.stop_time();

  SessionEngine engine;
  kvtest::EngineLog log(engine);
  engine.start(utf8_to_wide(host.address()), L"", false, false);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return log.saw_status(L"对方已允许，正在等待画面…"); }, 60000));

  // 11 s later the link reads as unstable (the turn that says so has looked
  // at the silence first) and still stands.
  clock.advance(11000);
  ASSERT_TRUE(kvtest::pump_ui_until(
      [&] { return capture.count("link: nothing heard from the host for") + capture.count("peer idle timeout") > 0; },
      60000));
  EXPECT_EQ(capture.count("peer idle timeout"), 0u) << "dropped after 11 s of silence";
  EXPECT_EQ(capture.count("link: nothing heard from the host for 11000 ms"), 1u) << capture.text();
  EXPECT_FALSE(log.saw_status(L"正在重连（第 1 次）…"));

  // Past 12 s the host is dropped and the engine reconnects.
  clock.advance(1001);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return log.saw_status(L"正在重连（第 1 次）…"); }, 60000));
  EXPECT_EQ(capture.count("peer idle timeout"), 1u);
  engine.stop();
  ASSERT_TRUE(log.wait_finished());
  EXPECT_EQ(engine.end_code(), 1);
}

TEST(SessionLoop, CutHandshakesAfterWrongPasswordsReadAsALockOut) {
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  kvtest::TempDir dir;
  // Connections 4, 5 and 8 are cut before any handshake.
  kvtest::SessionHost host(
      {.key_file = dir / L"host.key", .password = "right", .require_password = true, .sessions = 2, .cuts = "4,5,8"});
  ASSERT_TRUE(host.ok());
  kvtest::JumpClock clock;

  SessionEngine engine;
  kvtest::EngineLog log(engine);
  const std::wstring target = utf8_to_wide(host.address());
  auto attempt = [&](const wchar_t* password) {
    log.ended.clear();
    engine.start(target, password, false, false);
    EXPECT_TRUE(log.wait_finished());
    return log.ended.empty() ? std::wstring() : log.ended.back();
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(attempt(L"wrong"), L"密码错误，请向对方确认");
    EXPECT_EQ(engine.end_code(), 8);
  }
  EXPECT_EQ(attempt(L"wrong"), L"密码错误次数过多，请稍后重试");
  EXPECT_EQ(engine.end_code(), 14);
  clock.advance(6000);
  EXPECT_EQ(attempt(L"wrong"), L"无法连接对方，请检查地址和网络");
  EXPECT_EQ(engine.end_code(), 12);

  // A success clears the count: one more wrong password and a cut is no
  // lock-out.
  engine.start(target, L"right", false, false);
  ASSERT_TRUE(log.wait_connected());
  engine.stop();
  ASSERT_TRUE(log.wait_finished());
  EXPECT_EQ(attempt(L"wrong"), L"密码错误，请向对方确认");
  EXPECT_EQ(attempt(L"wrong"), L"无法连接对方，请检查地址和网络");
  engine.stop();
}

TEST(SessionLoop, AStartStoppedAtOnceEndsOnceAsTheUsers) {
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  SessionEngine engine;
  kvtest::EngineLog log(engine);
  for (int i = 0; i < 3; ++i) {
    engine.start(utf8_to_wide("127.0.0.1:" + std::to_string(kvtest::closed_port())), L"", false, false);
    engine.stop();
    ASSERT_TRUE(log.wait_finished());
    EXPECT_EQ(engine.end_code(), 1);
  }
  EXPECT_EQ(std::count(log.states.begin(), log.states.end(), 0), 3);
  EXPECT_EQ(engine.starts(), 3u);
  EXPECT_EQ(engine.ends(), 3u);
  EXPECT_TRUE(log.ended.empty());
}

}  // namespace
