// Unlocking through Windows: Wine's real route (no Hello, a credential prompt
// that cannot be shown), the Windows password behind the prompt's seam with
// the account's SID compared for real, Windows Hello on stand-in Runtime
// objects, and a lock.json that cannot be read.
#include <gtest/gtest.h>

#include <vector>

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/main/lock/LocalAuth.h"
#include "app/main/lock/LockPage.h"
#include "app/main_lock/FakeHello.h"
#include "app/main_lock/LockTesting.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"

using kelvaron::AppLock;
using kelvaron::MainWindow;
using kelvaron::utf8_to_wide;

namespace {


std::vector<unsigned char> ownSid() {
  std::vector<unsigned char> sid;
  kelvaron::console_user_sid(&sid);
  return sid;
}

std::vector<unsigned char> systemSid() {
  std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  CreateWellKnownSid(WinLocalSystemSid, nullptr, sid.data(), &size);
  sid.resize(size);
  return sid;
}

// The credential prompt answers with `password` (or the error), recording the
// last error each prompt was shown with; the logon gives `right` the own SID
// and every other password the system account's.
struct PromptSeam {
  PromptSeam(const std::wstring& typed, DWORD promptError = 0, bool realLogon = false) {
    seam.prompt = [this, typed, promptError](HWND, DWORD lastError, kelvaron::CredentialAnswer* answer) {
      shown.push_back(lastError);
      if (promptError) return promptError;
      answer->user = L"me";
      answer->password = typed;
      return DWORD{0};
    };
    if (!realLogon) {
      seam.system.logon_user = [](const std::wstring&, const std::wstring&, const std::wstring& password,
                                  std::vector<unsigned char>* sid) {
        *sid = password == L"right" ? ownSid() : systemSid();
        return DWORD{0};
      };
    }
    kelvaron::set_local_auth_seam_for_tests(&seam);
  }
  ~PromptSeam() { kelvaron::set_local_auth_seam_for_tests(nullptr); }
  kelvaron::LocalAuthSeam seam;
  std::vector<DWORD> shown;  // written on the verification's worker, read after it reported
};

void openLocked(kvtest::GateWindow& gw, AppLock record) {
  ASSERT_TRUE(kelvaron::save_app_lock(kelvaron::app_lock_path(), record));
  ASSERT_TRUE(gw.open());
  ASSERT_TRUE(gw.window().appLock().locked());
}

// Pumps the UI thread until the line was logged `nth` times: the workers'
// answers arrive as tasks posted to it.
bool logged(kvtest::LogCapture& log, const std::string& line, size_t nth = 1) {
  return kvtest::pump_ui_until_logged(log, line, nth, 60000);
}

// Waits for the `nth` verification that ended as `outcome`.
bool verified(kvtest::LogCapture& log, const char* outcome, size_t nth = 1) {
  return logged(log, std::string("app lock: windows verification ") + outcome, nth);
}

TEST(WindowsUnlock, WineHasNoHelloAndNoPromptSoNothingCounts) {
  kvtest::GateWindow gw(true);
  kvtest::LogCapture log;
  openLocked(gw, kvtest::lockRecordWith(L"pw"));
  MainWindow& w = gw.window();
  ASSERT_TRUE(logged(log, "app lock: windows hello unsupported"));
  EXPECT_TRUE(w.widgets().lockPage->windowsButton->visible);
  EXPECT_EQ(w.widgets().lockPage->windowsButton->text, utf8_to_wide("用 Windows 账户密码解锁"));
  w.appLock().osUnlockApp();
  EXPECT_FALSE(w.widgets().lockPage->centre->enabled);
  ASSERT_TRUE(verified(log, "did not pass"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.widgets().lockPage->centre->enabled; }));
  EXPECT_EQ(log.count("local auth: credential prompt failed 120"), 1u);
  EXPECT_EQ(kvtest::lockMessage(w), utf8_to_wide("Windows 密码验证失败"));
  EXPECT_EQ(kvtest::lockFile().fails, 0);
  EXPECT_TRUE(w.appLock().locked());
}

// Another account's right password is refused after three prompts (the
// later ones with the logon-failure note) and counts as one wrong attempt;
// Wine's own LogonUserW is refused the same way; five such rounds start the
// 30 s wait, during which the button only shows it. The own account's
// password unlocks and clears the count; a cancelled prompt counts nothing.
TEST(WindowsUnlock, WindowsPasswordsCountAgainstTheLocksWaits) {
  kvtest::GateWindow gw(true);
  kvtest::LogCapture log;
  openLocked(gw, kvtest::lockRecordWith(L"pw"));
  MainWindow& w = gw.window();
  {
    PromptSeam cancelled(L"", ERROR_CANCELLED);
    w.appLock().osUnlockApp();
    ASSERT_TRUE(verified(log, "dismissed"));
    EXPECT_EQ(cancelled.shown.size(), 1u);
    EXPECT_EQ(kvtest::lockMessage(w), L"");
    EXPECT_EQ(kvtest::lockFile().fails, 0);
  }
  {
    PromptSeam other(L"other-account");
    w.appLock().osUnlockApp();
    ASSERT_TRUE(verified(log, "did not pass"));
    EXPECT_EQ(other.shown, (std::vector<DWORD>{0, ERROR_LOGON_FAILURE, ERROR_LOGON_FAILURE}));
    EXPECT_EQ(log.count("local auth: the password belongs to another account"), 3u);
    EXPECT_EQ(kvtest::lockMessage(w), utf8_to_wide("Windows 密码验证失败"));
    EXPECT_EQ(kvtest::lockFile().fails, 1);
  }
  {
    PromptSeam wine(L"anything", 0, true);
    w.appLock().osUnlockApp();
    ASSERT_TRUE(verified(log, "did not pass", 2));
    EXPECT_EQ(wine.shown.size(), 3u);
    EXPECT_EQ(log.count("local auth: the password belongs to another account"), 6u);
    EXPECT_EQ(kvtest::lockFile().fails, 2);
  }
  PromptSeam other(L"other-account");
  for (int round = 3; round <= 5; ++round) {
    w.appLock().osUnlockApp();
    ASSERT_TRUE(verified(log, "did not pass", round));
  }
  EXPECT_EQ(kvtest::lockFile().fails, 5);
  EXPECT_EQ(kvtest::lockMessage(w), utf8_to_wide("密码错误，请 30 秒后重试"));
  EXPECT_EQ(w.widgets().lockPage->unlockButton->text, utf8_to_wide("30 秒后可重试"));
  const size_t prompts = other.shown.size();
  w.appLock().osUnlockApp();
  EXPECT_FALSE(w.appLock().verifying());
  EXPECT_EQ(other.shown.size(), prompts);
  EXPECT_EQ(kvtest::lockMessage(w), utf8_to_wide("错误次数过多，请 30 秒后重试"));

  gw.clock.wall_ms += 30000;
  w.widgets().lockPage->tickWait();
  PromptSeam own(L"right");
  w.appLock().osUnlockApp();
  ASSERT_TRUE(verified(log, "passed"));
  EXPECT_FALSE(w.appLock().locked());
  EXPECT_EQ(log.count("app lock: unlocked (windows)"), 1u);
  EXPECT_EQ(kvtest::lockFile().fails, 0);
  EXPECT_EQ(kvtest::lockFile().retry_at, 0);
}

// Hello found available is tried first: cancelling it ends the verification
// without a password prompt, a device that is absent hands over to the
// password prompt, and an answer that never comes is cancelled once after
// the time-out. A second request while one runs is dropped.
TEST(WindowsUnlock, HelloIsTriedFirstAndFallsBackToThePasswordOnlyWhenUnusable) {
  kvtest::FakeHello hello(1500);
  kvtest::GateWindow gw(true);
  kvtest::LogCapture log;
  openLocked(gw, kvtest::lockRecordWith(L"pw"));
  MainWindow& w = gw.window();
  ASSERT_TRUE(logged(log, "app lock: windows hello available"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.appLock().helloAvailable(); }));
  EXPECT_EQ(w.widgets().lockPage->windowsButton->text, utf8_to_wide("用 Windows Hello 解锁"));

  PromptSeam prompt(L"wrong");
  hello.script.value = 6;  // cancelled
  w.appLock().osUnlockApp();
  ASSERT_TRUE(verified(log, "dismissed"));
  EXPECT_TRUE(prompt.shown.empty());

  hello.script.value = 1;  // device not present
  w.appLock().osUnlockApp();
  ASSERT_TRUE(verified(log, "did not pass"));
  EXPECT_EQ(prompt.shown.size(), 3u);

  hello.script.completes = false;
  int answers = 0;
  const auto count = [&answers](bool, const std::wstring&, bool) { ++answers; };
  w.appLock().verifyWithWindows(L"first", count);
  w.appLock().verifyWithWindows(L"second", count);
  ASSERT_TRUE(verified(log, "did not pass", 2));
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(hello.script.cancels.load(), 1);
  EXPECT_EQ(prompt.shown.size(), 3u);
  // A later verification is answered: the dropped one, had it been kept,
  // would have been answered first.
  hello.script.completes = true;
  hello.script.value = 0;
  bool later = false;
  w.appLock().verifyWithWindows(L"third", [&later](bool, const std::wstring&, bool) { later = true; });
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return later; }));
  EXPECT_EQ(answers, 1);
}

TEST(WindowsUnlock, HelloResultsMapToTheVerificationsAnswers) {
  kvtest::FakeHello hello(500);
  struct Case {
    int32_t value;
    int answer;
  };
  for (const Case& c : {Case{0, kelvaron::kHelloVerified}, Case{6, kelvaron::kHelloCancelled},
                        Case{4, kelvaron::kHelloFailed}, Case{5, kelvaron::kHelloFailed},
                        Case{1, kelvaron::kHelloUnusable}, Case{2, kelvaron::kHelloUnusable},
                        Case{3, kelvaron::kHelloUnusable}, Case{99, kelvaron::kHelloUnusable}}) {
    hello.script.value = c.value;
    EXPECT_EQ(kelvaron::hello_verify(nullptr, L"check"), c.answer) << c.value;
  }
  hello.script.value = 0;
  EXPECT_EQ(kelvaron::hello_availability(), kelvaron::kHelloAvailable);
  hello.script.value = 3;
  EXPECT_EQ(kelvaron::hello_availability(), kelvaron::kHelloNotSetUp);
  hello.script.completes = false;
  EXPECT_EQ(kelvaron::hello_availability(), kelvaron::kHelloUnsupported);
  EXPECT_EQ(kelvaron::hello_verify(nullptr, L"check"), kelvaron::kHelloFailed);
  EXPECT_EQ(hello.script.cancels.load(), 2);
}

// A lock.json held by another program, or damaged, gives a locked stand-in
// that only Windows opens; the window never writes it, so after an unlock,
// a lock and a restart the file is as it was and the program starts locked.
TEST(WindowsUnlock, AnUnreadableLockFileIsOnlyOpenedThroughWindowsAndNeverWritten) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "damaged");
    kvtest::GateWindow gw(true);
    const std::wstring path = kelvaron::app_lock_path();
    std::unique_ptr<kvtest::HeldFile> holder;
    if (held) {
      holder = std::make_unique<kvtest::HeldFile>(path);
      ASSERT_TRUE(holder->held());
    } else {
      ASSERT_TRUE(kvtest::write_file(path, "{\"enabled\": tru"));
    }
    kvtest::LogCapture log;
    ASSERT_TRUE(gw.open());
    MainWindow& w = gw.window();
    EXPECT_EQ(log.count("app lock: locked (was locked at exit)"), 1u);
    EXPECT_TRUE(w.appLock().record().stand_in);
    EXPECT_FALSE(w.widgets().lockPage->passwordField->enabled);
    EXPECT_FALSE(w.widgets().lockPage->unlockButton->enabled);
    EXPECT_TRUE(w.widgets().lockPage->windowsButton->visible);
    EXPECT_EQ(kvtest::lockMessage(w), utf8_to_wide("锁定设置无法读取，请用 Windows 账户解锁"));
    w.appCommand(L"unlock:anything");
    EXPECT_TRUE(w.appLock().locked());
    {
      PromptSeam own(L"right");
      w.appLock().osUnlockApp();
      ASSERT_TRUE(verified(log, "passed"));
    }
    EXPECT_EQ(log.count("app lock: unlocked (windows)"), 1u);
    w.appCommand(L"lock");
    EXPECT_EQ(log.count("app lock: locked (manual)"), 1u);
    if (holder) {
      ASSERT_TRUE(holder->release());
    }
    const std::string before = held ? "" : "{\"enabled\": tru";
    EXPECT_EQ(kvtest::read_file(path), before);
    ASSERT_TRUE(gw.restart());
    EXPECT_EQ(log.count("app lock: locked (was locked at exit)"), 2u);
    EXPECT_EQ(kvtest::read_file(path), before);
  }
}

}  // namespace
