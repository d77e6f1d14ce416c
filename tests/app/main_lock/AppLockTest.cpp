// The app lock on the real window: the lock password with its growing waits
// (kept across a restart), what the pipe may do while locked, the work held
// for the unlock, and the idle lock.
#include <gtest/gtest.h>

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/main/lock/LockPage.h"
#include "app/main_lock/LockTesting.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/ScriptedProcess.h"
#include "support/UiWindowTest.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

using kelvaron::AppLock;
using kelvaron::MainWindow;
using kelvaron::utf8_to_wide;

namespace {



// Four wrong passwords say so; the fifth starts a 30 s wait that survives a
// restart, refuses every attempt without counting it, and the right password
// after it unlocks and clears the count.
TEST(AppLock, WrongPasswordsWaitLongerAndTheWaitSurvivesARestart) {
  kvtest::GateWindow gw(true);
  ASSERT_TRUE(kelvaron::save_app_lock(kelvaron::app_lock_path(), kvtest::lockRecordWith(L"右-pass-word")));
  kvtest::LogCapture log;
  ASSERT_TRUE(gw.open());
  MainWindow* w = &gw.window();
  EXPECT_EQ(log.count("app lock: locked (start)"), 1u);
  EXPECT_TRUE(w->appLock().locked());
  EXPECT_EQ(w->widgets().outerStack->selected, 1);
  EXPECT_TRUE(kvtest::lockFile().locked);

  for (int i = 1; i <= 4; ++i) {
    w->appLock().unlockWithPassword(L"wrong");
    EXPECT_EQ(kvtest::lockMessage(*w), L"密码错误") << i;
    EXPECT_TRUE(w->widgets().lockPage->passwordField->textBox->error);
    EXPECT_TRUE(w->widgets().lockPage->unlockButton->enabled);
    EXPECT_EQ(kvtest::lockFile().fails, i);
  }
  w->appLock().unlockWithPassword(std::wstring(65, L'x'));
  EXPECT_EQ(kvtest::lockMessage(*w), utf8_to_wide("密码错误，请 30 秒后重试"));
  EXPECT_EQ(w->widgets().lockPage->unlockButton->text, utf8_to_wide("30 秒后可重试"));
  EXPECT_FALSE(w->widgets().lockPage->unlockButton->enabled);
  EXPECT_EQ(kvtest::lockFile().fails, 5);
  EXPECT_EQ(log.count("app lock: wrong password (5 in a row, next try in 30 s)"), 1u);

  // During the wait the right password is refused and nothing counts; the
  // refusal never shows the typed text.
  ASSERT_TRUE(w->onPipeCommand("app\tunlock:右-pass-word", true));
  EXPECT_TRUE(w->appLock().locked());
  EXPECT_EQ(kvtest::lockMessage(*w), utf8_to_wide("错误次数过多，请 30 秒后重试"));
  EXPECT_EQ(log.count("app lock: unlock refused, 30 s of waiting left"), 1u);
  EXPECT_EQ(kvtest::lockFile().fails, 5);
  EXPECT_EQ(log.text().find("pass-word"), std::string::npos);

  // A restart shows the wait at once; 10 s later it counts down from 20.
  gw.clock.wall_ms += 10000;
  ASSERT_TRUE(gw.restart());
  w = &gw.window();
  EXPECT_EQ(log.count("app lock: locked (was locked at exit)"), 1u);
  EXPECT_EQ(w->widgets().lockPage->unlockButton->text, utf8_to_wide("20 秒后可重试"));
  EXPECT_EQ(kvtest::lockMessage(*w), utf8_to_wide("错误次数过多，请 20 秒后重试"));
  w->widgets().lockPage->passwordField->textBox->SetText(L"右-pass-word");
  w->widgets().lockPage->submit();  // Enter during a wait does nothing
  EXPECT_TRUE(w->appLock().locked());

  gw.clock.wall_ms += 20000;
  w->widgets().lockPage->tickWait();
  EXPECT_EQ(w->widgets().lockPage->unlockButton->text, L"解锁");
  EXPECT_TRUE(w->widgets().lockPage->unlockButton->enabled);
  EXPECT_EQ(kvtest::lockMessage(*w), L"");
  w->widgets().lockPage->submit();
  EXPECT_FALSE(w->appLock().locked());
  EXPECT_EQ(w->widgets().outerStack->selected, 0);
  EXPECT_EQ(log.count("app lock: unlocked (password)"), 1u);
  const AppLock saved = kvtest::lockFile();
  EXPECT_EQ(saved.fails, 0);
  EXPECT_EQ(saved.retry_at, 0);
  EXPECT_FALSE(saved.locked);

  // Minimising locks first (the lock hides on minimise by default).
  w->appLock().minimize();
  EXPECT_TRUE(IsIconic(w->hwnd));
  EXPECT_EQ(log.count("app lock: locked (minimized)"), 1u);
  EXPECT_TRUE(kvtest::lockFile().locked);
}

// A program started with --connect into a locked app (a desktop shortcut)
// connects only once the person here has unlocked it.
TEST(AppLock, ALaunchConnectAtALockedStartRunsAfterTheUnlock) {
  kvtest::GateWindow gw(true);
  ASSERT_TRUE(kelvaron::save_app_lock(kelvaron::app_lock_path(), kvtest::lockRecordWith(L"密码")));
  auto host = gw.cw.host("141592653", "hello;state", "pw-launch");
  ASSERT_TRUE(host);
  kelvaron::LaunchOptions launch;
  launch.connect = L"141592653";
  launch.code = L"pw-launch";
  kvtest::LogCapture log;
  ASSERT_TRUE(gw.cw.open(launch));
  MainWindow& w = gw.window();
  EXPECT_TRUE(w.appLock().locked());
  EXPECT_EQ(log.count("app lock: the launch's connect request is held until the app is unlocked"), 1u);
  kvtest::pump_for(1000);  // well past the delay of an unlocked start's connect
  EXPECT_TRUE(w.sessions().engines().empty()) << "connected while locked";
  w.appLock().unlockWithPassword(L"密码");
  ASSERT_FALSE(w.appLock().locked());
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !w.sessions().engines().empty(); }));
  ASSERT_TRUE(gw.cw.wait_state(gw.cw.engine(0), kelvaron::SessionEngine::Connected));
  EXPECT_EQ(kvtest::handshakes(*host), 1u);
  EXPECT_EQ(log.text().find("pw-launch"), std::string::npos);
}

// While locked the pipe runs only the lock's own words: a connect line is
// held (the page says so) and only the last one runs after the unlock.
TEST(AppLock, WhileLockedOnlyTheLastConnectLineIsHeldForTheUnlock) {
  kvtest::GateWindow gw(true);
  ASSERT_TRUE(kelvaron::save_app_lock(kelvaron::app_lock_path(), kvtest::lockRecordWith(L"密码")));
  ASSERT_TRUE(gw.open());
  MainWindow& w = gw.window();
  kvtest::LogCapture log;
  ASSERT_TRUE(w.appLock().locked());

  ASSERT_TRUE(w.onPipeCommand("app\tlock-state", true));
  EXPECT_EQ(log.count("app lock: state on=1 locked=1 page=lock fails=0 wait=0 start=1 hide=1 idle=0 code=0 "
                      "windows=1 held=0"),
            1u);
  ASSERT_TRUE(w.onPipeCommand("devices\tscan", true));
  EXPECT_EQ(log.count("app lock: 'devices' ignored while locked (scan)"), 1u);
  ASSERT_TRUE(w.onPipeCommand("app\tlock-settings", true));
  EXPECT_EQ(log.count("app lock: 'app' ignored while locked (lock-settings)"), 1u);
  ASSERT_TRUE(w.onPipeCommand("send\tC:\\secret\\path", true));
  EXPECT_EQ(log.count("app lock: 'send' ignored while locked (-)"), 1u);
  ASSERT_TRUE(w.onPipeCommand("devices\t" + std::string(100000, 'x'), true));
  EXPECT_EQ(w.widgets().outerStack->selected, 1);

  ASSERT_TRUE(w.onPipeCommand("connect\t111111111\tfirst-secret", true));
  ASSERT_TRUE(w.onPipeCommand("connect\t222222222\tsecond-secret", true));
  EXPECT_EQ(log.count("app lock: a connect request is held until the app is unlocked"), 2u);
  EXPECT_EQ(kvtest::lockMessage(w), utf8_to_wide("解锁后继续连接"));
  EXPECT_TRUE(w.sessions().engines().empty());
  w.appCommand(L"lock-page");
  EXPECT_EQ(log.count("app lock: page code=[] windows=[用 Windows 账户密码解锁] message=[解锁后继续连接] toasts=muted "
                      "lock-button=1"),
            1u);

  ASSERT_TRUE(w.onPipeCommand("app\tunlock:密码", true));
  EXPECT_EQ(log.count("app lock: unlocked (password)"), 1u);
  EXPECT_EQ(log.count("app lock: running the connect request that was held"), 1u);
  ASSERT_EQ(w.sessions().engines().size(), 1u);
  EXPECT_EQ(w.sessions().records()[w.sessions().engines()[0].get()].target, "222222222");
  EXPECT_TRUE(w.appLock().heldLine().empty());
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
  ASSERT_TRUE(gw.cw.wait_state(w.sessions().engines()[0].get(), kelvaron::SessionEngine::Idle));

  // Unlocked, "lock" locks by hand; with the lock off it says so.
  w.appCommand(L"lock");
  EXPECT_EQ(log.count("app lock: locked (manual)"), 1u);
  ASSERT_TRUE(w.onPipeCommand("app\tunlock:密码", true));
  AppLock off = kvtest::lockFile();
  off.enabled = false;
  ASSERT_TRUE(kelvaron::save_app_lock(kelvaron::app_lock_path(), off));
  w.appLock().onAppLockChanged();
  EXPECT_FALSE(w.widgets().lockButton->visible);
  w.appCommand(L"lock");
  EXPECT_EQ(log.count("app lock: not locked, the lock is off"), 1u);
  EXPECT_FALSE(w.appLock().locked());
}

// The idle lock looks at input in this program only: with one idle second,
// keys typed into another program's window lock it, keys into the main
// window keep it open, and with no idle minutes nothing locks.
TEST(AppLock, IdleTimeInAnotherProgramLocksAndInputHereKeepsItOpen) {
  kvtest::GateWindow gw(true);
  gw.clock.frozen = false;  // the idle check runs on its real timer here
  AppLock record = kvtest::lockRecordWith(L"pw");
  record.on_start = false;
  record.idle_minutes = 5;
  ASSERT_TRUE(kelvaron::save_app_lock(kelvaron::app_lock_path(), record));
  ASSERT_TRUE(gw.open());
  MainWindow& w = gw.window();
  kvtest::LogCapture log;
  ASSERT_FALSE(w.appLock().locked());
  EXPECT_EQ(kelvaron::lock_idle_seconds(record), 1);

  // Keys into the main window every 300 ms for 2.4 s keep it open.
  ASSERT_TRUE(SetForegroundWindow(w.hwnd));
  for (int i = 0; i < 8; ++i) {
    kvtest::tap(VK_SHIFT);
    kvtest::pump_for(300);
  }
  EXPECT_FALSE(w.appLock().locked());

  kvtest::ScriptedProcess other;
  ASSERT_TRUE(other.start(L"\"" + kvtest::exe_dir() + L"\\input_recorder.exe\""));
  ASSERT_FALSE(other.wait_for("ready", 60000).empty());
  ASSERT_TRUE(kvtest::pump_ui_until([&] {
    kvtest::tap(VK_SHIFT);
    return w.appLock().locked();
  }, 30000));
  EXPECT_EQ(log.count("app lock: locked (idle)"), 1u);
  other.send({{"cmd", "quit"}});
}

TEST(AppLock, IdleSecondsComeFromTheSwitchOnlyWhenItIsASmallNumber) {
  struct Case {
    const char* value;
    int32_t minutes;
    int32_t seconds;
  };
  const Case cases[] = {{"1", 5, 1},       {"3600", 5, 3600}, {"0", 5, 300},    {"3601", 5, 300},
                        {"1e3", 1, 60},    {"", 15, 900},     {"7", 0, 0},      {"-5", 5, 300},
                        {"123456789012345678901234567890", 30, 1800}};
  for (const Case& c : cases) {
    EXPECT_EQ(kelvaron::lock_idle_seconds_from(c.value, c.minutes), c.seconds) << c.value;
  }
}

}  // namespace
