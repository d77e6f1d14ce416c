// The settings page's app-lock section and the window's lock as a pair: a
// lock password set on the page turns the window's lock on at once, and the
// page's Windows check runs through the window's verification.
#include <gtest/gtest.h>

#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/main/lock/LocalAuth.h"
#include "app/main_lock/LockTesting.h"
#include "app/pages/SettingsPage.h"
#include "support/LogCapture.h"
#include "ui/controls/Button.h"
#include "ui/controls/Toggles.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/Dialog.h"
#include "ui/layers/ToastStack.h"
#include "ui/widget/Host.h"

using kelvaron::MainWindow;
using kelvaron::utf8_to_wide;

namespace {

// Gives the text of the last toast in the stack, or an empty string when no stack exists yet or it
// holds nothing; the pointer is tested first because the stack can be null.
std::wstring lastToast(MainWindow& w) {
  ui::Host& h = *w.host;
  return h.toastStack && !h.toastStack->toasts.empty() ? h.toastStack->toasts.back().text : L"";
}

// Takes one window from lock off to on and back to off. The log counts run over the whole test, so
// a step added in between can change the counts expected further down.
TEST(SettingsLock, ThePagesLockSettingsReachTheWindowsLock) {
  kvtest::GateWindow gw(true);
  ASSERT_TRUE(gw.open());
  MainWindow& w = gw.window();
  kvtest::LogCapture log;
  EXPECT_FALSE(w.widgets().lockButton->visible);

  ASSERT_TRUE(w.onPipeCommand("app\tlock-set:1234", true));
  EXPECT_EQ(log.count("app lock: settings now on=1 start=1 hide=1 idle=5 code=0 windows=1"), 1u);
  EXPECT_TRUE(w.widgets().lockButton->visible);
  // Setting a password only arms the lock: the button appears, but the window stays open until
  // something locks it.
  EXPECT_FALSE(w.appLock().locked());
  // The Hello answer arrives while the UI thread is pumped, not within the command above, so it
  // has to be waited for.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return log.count("app lock: windows hello unsupported") == 1; }, 60000));
  ASSERT_TRUE(w.onPipeCommand("app\tlock-opt:code=1", true));
  EXPECT_EQ(log.count("app lock: settings now on=1 start=1 hide=1 idle=5 code=1 windows=1"), 1u);

  w.widgets().lockButton->onClick();
  EXPECT_EQ(log.count("app lock: locked (manual)"), 1u);
  // The lock page shows this line's device code after code=1 was set above; before that the
  // setting was code=0.
  EXPECT_EQ(w.widgets().lockPage->codeLine->text, utf8_to_wide("本机设备代码　") + w.hostSide().deviceCodeText());
  ASSERT_TRUE(w.onPipeCommand("app\tunlock:1234", true));
  EXPECT_FALSE(w.appLock().locked());

  // The page's Windows check: a refusal toasts its message, a pass runs the
  // page's continuation, a dismissed prompt does neither.
  int continued = 0;
  // Runs one check with a scripted prompt and logon. A nonzero promptError ends the prompt,
  // otherwise `typed` goes to the logon. `nth` is the total of log lines with that outcome so far,
  // not the number in this call; the result is false after 60 s without it.
  const auto verify = [&](DWORD promptError, const std::wstring& typed, const char* outcome, size_t nth) {
    kelvaron::LocalAuthSeam seam;
    seam.prompt = [&](HWND, DWORD, kelvaron::CredentialAnswer* answer) {
      answer->user = L"me";
      answer->password = typed;
      return promptError;
    };
    // The right password must also yield the console user's own SID, as a password of another
    // account is refused. Both returns spell out DWORD so that the lambda has a single return
    // type.
    seam.system.logon_user = [](const std::wstring&, const std::wstring&, const std::wstring& password,
                                std::vector<unsigned char>* sid) {
      if (password != L"right") return DWORD{ERROR_LOGON_FAILURE};
      kelvaron::console_user_sid(sid);
      return DWORD{0};
    };
    kelvaron::set_local_auth_seam_for_tests(&seam);
    w.widgets().settingsPage->verifyWindowsAccount([&continued] { ++continued; });
    // Waits on the log line and not on the continuation, which a dismissed or refused check never
    // runs.
    const bool done = kvtest::pump_ui_until(
        [&] { return log.count(std::string("app lock: windows verification ") + outcome) >= nth; }, 60000);
    // The seam is a local whose address was handed out, so it is unset before it goes out of
    // scope.
    kelvaron::set_local_auth_seam_for_tests(nullptr);
    return done;
  };
  ASSERT_TRUE(verify(ERROR_CANCELLED, L"", "dismissed", 1));
  EXPECT_EQ(continued, 0);
  ASSERT_TRUE(verify(0, L"wrong", "did not pass", 1));
  EXPECT_EQ(continued, 0);
  EXPECT_EQ(lastToast(w), utf8_to_wide("Windows 密码验证失败"));
  EXPECT_EQ(kvtest::lockFile().fails, 0);  // the settings' check counts nothing against the lock
  ASSERT_TRUE(verify(0, L"right", "passed", 1));
  EXPECT_EQ(continued, 1);

  ASSERT_TRUE(w.onPipeCommand("app\tlock-off:1234", true));
  EXPECT_EQ(log.count("app lock: settings now on=0"), 1u);
  EXPECT_FALSE(w.widgets().lockButton->visible);
  // The password went through lock-set, unlock and lock-off, and none of them may write it to the
  // log.
  EXPECT_EQ(log.text().find("1234"), std::string::npos);
}

// The widgets of one type in the page's open prompt, in order.
template <typename T>
std::vector<T*> inPrompt(kelvaron::SettingsPage& page) {
  std::vector<T*> found;
  // A std::function, since the lambda calls itself. It visits a widget before its children, which
  // gives the order of the result.
  std::function<void(ui::Widget*)> walk = [&](ui::Widget* widget) {
    if (auto* typed = dynamic_cast<T*>(widget)) found.push_back(typed);
    for (const auto& child : widget->children) walk(child.get());
  };
  // Without an open prompt the result is empty. The pointers are borrowed from the prompt's tree
  // and must not be used after it closes.
  if (page.pageDialog) walk(page.pageDialog);
  return found;
}

// Turning the lock off from the page's own prompt: a wrong password counts
// in lock.json and in the window's record, and the prompt's Windows check
// goes through the window's verification and turns the window's lock off.
TEST(SettingsLock, ThePagesTurnOffPromptCountsAndVerifiesThroughTheWindow) {
  kvtest::GateWindow gw(true);
  ASSERT_TRUE(gw.open());
  MainWindow& w = gw.window();
  kelvaron::SettingsPage& page = *w.widgets().settingsPage;
  kvtest::LogCapture log;
  ASSERT_TRUE(w.onPipeCommand("app\tlock-set:1234", true));
  ASSERT_TRUE(w.widgets().lockButton->visible);

  // Flipping the switch does not turn the lock off yet; it opens the prompt that has to be passed
  // first.
  page.appLockSwitch->SetOn(false, true);
  ASSERT_NE(page.pageDialog, nullptr);
  EXPECT_EQ(page.pageDialog->options.title, utf8_to_wide("关闭程序锁"));
  std::vector<kelvaron::TextField*> fields = inPrompt<kelvaron::TextField>(page);
  ASSERT_EQ(fields.size(), 1u);
  fields[0]->textBox->SetText(L"wrong");
  page.pageDialog->okButton->onClick();
  ASSERT_NE(page.pageDialog, nullptr) << "a wrong password keeps the prompt open";
  EXPECT_TRUE(fields[0]->textBox->text.empty());
  bool said = false;
  // Only a visible line counts, so a hidden message with the same text does not satisfy the check.
  for (kelvaron::TextView* t : inPrompt<kelvaron::TextView>(page)) said = said || (t->visible && t->text == utf8_to_wide("密码错误"));
  EXPECT_TRUE(said);
  EXPECT_EQ(kvtest::lockFile().fails, 1);
  // lockFile() reads the disk, while this command logs the window's own record; a count that was
  // saved but never reached the window would show here.
  ASSERT_TRUE(w.onPipeCommand("app\tlock-state", true));
  EXPECT_EQ(log.count("app lock: state on=1 locked=0 page=shell fails=1"), 1u) << log.text();

  kelvaron::ActionButton* windows = nullptr;
  for (kelvaron::ActionButton* b : inPrompt<kelvaron::ActionButton>(page)) {
    if (b->text == utf8_to_wide("Windows 验证")) windows = b;
  }
  ASSERT_NE(windows, nullptr);
  kelvaron::LocalAuthSeam seam;
  seam.prompt = [](HWND, DWORD, kelvaron::CredentialAnswer* answer) {
    answer->user = L"me";
    answer->password = L"right";
    return DWORD{0};
  };
  // Accepts whatever password it gets, because this test is about the route the check takes, not
  // about judging passwords.
  seam.system.logon_user = [](const std::wstring&, const std::wstring&, const std::wstring&,
                              std::vector<unsigned char>* sid) {
    kelvaron::console_user_sid(sid);
    return DWORD{0};
  };
  kelvaron::set_local_auth_seam_for_tests(&seam);
  windows->onClick();
  const bool verified =
      kvtest::pump_ui_until([&] { return log.count("app lock: windows verification passed") == 1; }, 60000);
  // Unset before the assertion below: a failing ASSERT_TRUE returns at once and would leave the
  // pointer to a destroyed seam behind.
  kelvaron::set_local_auth_seam_for_tests(nullptr);
  ASSERT_TRUE(verified);
  EXPECT_EQ(page.pageDialog, nullptr);
  // The lock password was never entered correctly here, so the passed Windows check alone turned
  // the lock off, despite the one counted failure.
  EXPECT_FALSE(kvtest::lockFile().enabled);
  EXPECT_EQ(log.count("app lock: settings now on=0"), 1u);
  EXPECT_FALSE(w.widgets().lockButton->visible);
  EXPECT_FALSE(page.appLockSwitch->on);
  EXPECT_EQ(lastToast(w), utf8_to_wide("程序锁已关闭"));
}

}  // namespace
