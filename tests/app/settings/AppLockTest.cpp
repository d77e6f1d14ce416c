// The app-lock group of the settings tab "系统" on a real lock.json (PBKDF2
// verifiers made for real): turning the lock on and off through the page's
// prompts, the Windows verification it hands to the main window, the options,
// the lock commands, a held or damaged file, and the group while controlled.
#include <gtest/gtest.h>

#include <functional>

#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/pages/LockTexts.h"
#include "app/settings/SettingsFixture.h"
#include "core/store/AppLock.h"
#include "support/HeldFile.h"
#include "ui/controls/Button.h"
#include "ui/layers/Dialog.h"

namespace settingstest {
namespace {

using kelvaron::AppLock;

// Opens the system tab for each test and drives the lock through its switches, prompts and text
// commands, reading lock.json back after each step. A prompt is answered by finding its text
// fields in the widget tree, filling them and clicking OK; a refusal leaves it open with a note,
// success closes it later, so tests pump messages until it is gone. The page reports changes
// through onAppLockChanged, which the fixture counts in changed_. The last test needs no page and
// checks the refusal texts alone.
class AppLockTest : public SettingsPageTest {
 protected:
  void SetUp() override {
    SettingsPageTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so this one has to stop
    // by itself before it uses the page.
    if (HasFatalFailure()) return;
    open();
    page_->onAppLockChanged = [this] { ++changed_; };
    showTab(kelvaron::kSettingsTabSystem);
  }
  // Loads the file anew at each call, so a check sees what was written and not the page's own
  // copy.
  static AppLock lockFile() { return kelvaron::load_app_lock(kelvaron::app_lock_path()); }
  static std::string lockBytes() { return kvtest::read_file(kelvaron::app_lock_path()); }
  // The lock on with `password`, as the page turns it on.
  void turnOn(const std::wstring& password) {
    // Turns the lock on without a prompt. Its toast and its change notice are then dropped, so a
    // test counts from zero.
    ASSERT_TRUE(page_->setLockPassword(password));
    toasts();
    changed_ = 0;
  }

  // The widgets of the open prompt's content, of one type, in order.
  template <typename T>
  std::vector<T*> inDialog() {
    std::vector<T*> found;
    // A std::function, because the lambda has to call itself. It takes a widget before its
    // children, so results come in tree order and fields[0] is the upper field of a pair.
    std::function<void(ui::Widget*)> walk = [&](ui::Widget* w) {
      if (auto* typed = dynamic_cast<T*>(w)) found.push_back(typed);
      for (const auto& child : w->children) walk(child.get());
    };
    // With no prompt open the list stays empty, and answer() then fails on the field count.
    if (page_->pageDialog) walk(page_->pageDialog);
    return found;
  }
  kelvaron::ActionButton* windowsButton() {
    // Gives null when the prompt has no such button, which one test expects.
    for (kelvaron::ActionButton* b : inDialog<kelvaron::ActionButton>()) {
      if (b->text == L"Windows 验证") return b;
    }
    return nullptr;
  }
  std::wstring dialogNote() {
    // Finds the first visible text that is either in the danger ink or the neutral hint, so a
    // refusal and the resting state both give a note.
    for (kelvaron::TextView* t : inDialog<kelvaron::TextView>()) {
      if (t->visible && (t->ink == kelvaron::Ink::Danger || t->text == L"与连接密码不同，仅保存在本机")) return t->text;
    }
    return L"";
  }
  void answer(const std::vector<std::wstring>& texts) {
    // One text for each field: two when a new password is set, one when the current one is asked
    // for. A mismatch means the wrong prompt is open.
    const std::vector<kelvaron::TextField*> fields = inDialog<kelvaron::TextField>();
    ASSERT_EQ(fields.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) type(fields[i], texts[i], false);
    click(page_->pageDialog->okButton);
  }
  bool dialogClosed() {
    return kvtest::pump_until([&] { return page_->pageDialog == nullptr; }, 5000);
  }

  int changed_ = 0;
};

TEST_F(AppLockTest, TurningOnWaitsForAMatchingPasswordPair) {
  auto& page = *page_;
  EXPECT_FALSE(page.appLockSwitch->on);
  for (kelvaron::SettingRow* row : page.appLockOptionRows) EXPECT_FALSE(row->visible);
  EXPECT_FALSE(page.changeLockButton->visible);

  click(page.appLockSwitch);
  EXPECT_FALSE(page.appLockSwitch->on);  // not before "开启"
  ASSERT_NE(page.pageDialog, nullptr);
  EXPECT_EQ(page.pageDialog->options.title, L"设置锁定密码");
  EXPECT_EQ(page.pageDialog->options.okText, L"开启");
  // Cancelling leaves the lock off in the file, and the same switch can open the prompt again.
  click(page.pageDialog->cancelButton);
  ASSERT_TRUE(dialogClosed());
  EXPECT_FALSE(lockFile().enabled);

  click(page.appLockSwitch);
  // Three characters are one short of the minimum, and the first field is marked. A differing
  // repeat marks the second field instead.
  answer({L"abc", L"abc"});
  EXPECT_EQ(dialogNote(), L"锁定密码至少 4 位");
  EXPECT_TRUE(inDialog<kelvaron::TextField>()[0]->textBox->error);
  answer({L"abcd", L"abce"});
  EXPECT_EQ(dialogNote(), L"两次输入不一致");
  EXPECT_TRUE(inDialog<kelvaron::TextField>()[1]->textBox->error);
  EXPECT_EQ(inDialog<kelvaron::TextField>()[0]->textBox->maxLength, 64u);
  answer({L"abcd", L"abcd"});
  ASSERT_TRUE(dialogClosed());

  const AppLock lock = lockFile();
  EXPECT_TRUE(lock.enabled);
  // rfind from position 0 is a starts-with test: the file holds a PBKDF2 verifier, not the
  // password.
  EXPECT_EQ(lock.verifier.rfind("pbkdf2-sha256$", 0), 0u);
  EXPECT_TRUE(kelvaron::check_lock_verifier(lock.verifier, L"abcd"));
  EXPECT_EQ(onlyToast(), L"程序锁已开启");
  // The cancelled prompt and the two refused answers reported nothing; the one real change did.
  EXPECT_EQ(changed_, 1);
  EXPECT_TRUE(page.appLockSwitch->on);
  for (kelvaron::SettingRow* row : page.appLockOptionRows) EXPECT_TRUE(row->visible);

  // Changing asks for the current one first; an astral password of 64 units passes.
  const std::wstring astral = [] {
    // Each of these characters is a surrogate pair, two wchar_t on Windows, so 32 of them fill the
    // field's limit of 64 exactly.
    std::wstring s;
    for (int i = 0; i < 32; ++i) s += L"\U0001F600";
    return s;
  }();
  click(page.changeLockButton);
  EXPECT_EQ(page.pageDialog->options.title, L"修改锁定密码");
  const int heard = changed_;
  answer({L"wrong"});
  EXPECT_EQ(lockFile().fails, 1);
  answer({L"abcd"});
  // One prompt follows another here, so a non-null dialog proves nothing; the title tells the
  // second from the first.
  ASSERT_TRUE(kvtest::pump_until([&] { return page.pageDialog && page.pageDialog->options.title == L"设置新的锁定密码"; }, 5000));
  // The right one cleared the count in the file, and the main window heard
  // both changes: a cancel now leaves it no stale count to write back.
  EXPECT_EQ(lockFile().fails, 0);
  EXPECT_EQ(changed_, heard + 2);
  answer({astral, astral});
  ASSERT_TRUE(dialogClosed());
  EXPECT_TRUE(kelvaron::check_lock_verifier(lockFile().verifier, astral));
  EXPECT_EQ(onlyToast(), L"锁定密码已修改");
}

TEST_F(AppLockTest, TurningOffAsksForTheCurrentPasswordOrWindows) {
  turnOn(L"abcd");
  auto& page = *page_;
  // Stands in for the main window: it keeps the continuation instead of running it, so the test
  // can look at the state in between.
  std::function<void()> handedOver;
  page.verifyWindowsAccount = [&](std::function<void()> then) { handedOver = std::move(then); };

  click(page.appLockSwitch);
  // The switch follows the file, and the file still says on until the prompt is answered.
  EXPECT_TRUE(page.appLockSwitch->on);
  ASSERT_NE(page.pageDialog, nullptr);
  EXPECT_EQ(page.pageDialog->options.title, L"关闭程序锁");
  EXPECT_EQ(page.pageDialog->options.okText, L"关闭");
  EXPECT_TRUE(page.pageDialog->options.danger);
  // A wrong password is counted in the file and reported at once, and the field is emptied for
  // another try.
  answer({L"wrong"});
  EXPECT_EQ(dialogNote(), L"密码错误");
  kelvaron::TextField* field = inDialog<kelvaron::TextField>()[0];
  EXPECT_TRUE(field->textBox->text.empty());
  EXPECT_TRUE(field->textBox->error);
  EXPECT_EQ(lockFile().fails, 1);
  EXPECT_EQ(changed_, 1);

  // Windows verification: the main window gets what was to follow.
  kelvaron::ActionButton* windows = windowsButton();
  ASSERT_NE(windows, nullptr);
  click(windows);
  // The prompt closes when the verification is handed over, but the lock stays on until the
  // continuation runs. Turning it off also wipes the verifier.
  ASSERT_TRUE(dialogClosed());
  ASSERT_TRUE(handedOver);
  EXPECT_TRUE(lockFile().enabled);
  handedOver();
  EXPECT_FALSE(lockFile().enabled);
  EXPECT_TRUE(lockFile().verifier.empty());
  EXPECT_EQ(onlyToast(), L"程序锁已关闭");
  EXPECT_FALSE(page.appLockSwitch->on);

  // Without Windows unlocking allowed there is no such button.
  turnOn(L"abcd");
  ASSERT_TRUE(page.lockCommand(L"lock-opt:windows=0"));
  EXPECT_FALSE(lockFile().os_unlock);
  click(page.appLockSwitch);
  ASSERT_NE(page.pageDialog, nullptr);
  EXPECT_EQ(windowsButton(), nullptr);
  answer({L"abcd"});
  ASSERT_TRUE(dialogClosed());
  EXPECT_FALSE(lockFile().enabled);
}

TEST_F(AppLockTest, OptionsAndCommandsWriteTheFileAndNeverLogThePassword) {
  auto& page = *page_;
  kvtest::LogCapture log;
  // While off, only the password can be set.
  EXPECT_TRUE(page.lockCommand(L"lock-opt:idle=15"));
  EXPECT_EQ(log.count("app lock: lock-opt refused, the lock is not on"), 1u);
  EXPECT_TRUE(page.lockCommand(L"lock-off:Secret#1"));
  EXPECT_EQ(log.count("app lock: lock-off refused, the lock is not on"), 1u);
  EXPECT_TRUE(page.lockCommand(L"lock-set:abc"));
  EXPECT_EQ(log.count("app lock: lock-set refused, the password is not acceptable"), 1u);
  EXPECT_TRUE(page.lockCommand(L"lock-set:Secret#1"));
  EXPECT_TRUE(lockFile().enabled);
  EXPECT_EQ(log.count("app lock: turned on"), 1u);

  // Comparing the raw bytes shows that the refused command did not touch the file at all.
  const std::string before = lockBytes();
  EXPECT_TRUE(page.lockCommand(L"lock-set:Other#2"));
  EXPECT_EQ(log.count("app lock: lock-set refused, the lock is already on"), 1u);
  EXPECT_EQ(lockBytes(), before);

  // A missing value, an unknown option and an unknown command are not recognised, so these return
  // false.
  EXPECT_FALSE(page.lockCommand(L"lock-opt:idle"));
  EXPECT_FALSE(page.lockCommand(L"lock-opt:colour=1"));
  EXPECT_FALSE(page.lockCommand(L"lock-state-ish"));
  // An idle time of 7 is not stored as given but becomes 5, while 60 below is kept.
  EXPECT_TRUE(page.lockCommand(L"lock-opt:idle=7"));
  EXPECT_EQ(lockFile().idle_minutes, 5);
  EXPECT_TRUE(page.lockCommand(L"lock-opt:idle=60"));
  EXPECT_EQ(lockFile().idle_minutes, 60);
  EXPECT_TRUE(page.lockCommand(L"lock-opt:hide=0"));
  EXPECT_FALSE(lockFile().on_hide);
  EXPECT_FALSE(page.lockOnHideSwitch->on);
  EXPECT_TRUE(page.lockCommand(L"lock-opt:code=x"));  // no digits: 0
  EXPECT_FALSE(lockFile().show_code);

  // The options' own controls write at once.
  advance(5000);
  toasts();
  click(page.lockShowCodeSwitch);
  EXPECT_TRUE(lockFile().show_code);
  EXPECT_EQ(onlyToast(), L"已保存");
  // The sixth entry stores 0 minutes.
  choose(page.lockIdleCombo, 5);
  EXPECT_EQ(lockFile().idle_minutes, 0);

  // A wrong password given by command counts as a failed try, just as in the prompt.
  EXPECT_TRUE(page.lockCommand(L"lock-off:Wrong#9"));
  EXPECT_TRUE(lockFile().enabled);
  EXPECT_EQ(lockFile().fails, 1);
  EXPECT_TRUE(page.lockCommand(L"lock-off:Secret#1"));
  EXPECT_FALSE(lockFile().enabled);
  // Covers the accepted, the refused and the wrong password alike.
  for (const char* secret : {"Secret#1", "Other#2", "Wrong#9"}) EXPECT_EQ(log.count(secret), 0u) << secret;
}

TEST_F(AppLockTest, AHeldOrDamagedFileShowsTheLockOnAndEveryChangeFails) {
  auto& page = *page_;
  {
    // The lock was never turned on in this test, yet a file that cannot be read must show as
    // locked.
    kvtest::HeldFile held(kelvaron::app_lock_path());
    ASSERT_TRUE(held.held());
    page.refresh();
    EXPECT_TRUE(page.appLockSwitch->on);
    // Refused without a toast, so the single one below comes from the option that could not be
    // written.
    EXPECT_TRUE(page.lockCommand(L"lock-set:Secret#1"));  // the lock counts as on
    EXPECT_TRUE(page.lockCommand(L"lock-opt:idle=15"));
    EXPECT_EQ(onlyToast(), L"程序锁设置保存失败，请检查磁盘空间和权限");
    ASSERT_TRUE(held.release());
  }
  ASSERT_TRUE(kvtest::write_file(kelvaron::app_lock_path(), "{ not json"));
  page.refresh();
  EXPECT_TRUE(page.appLockSwitch->on);
  click(page.lockOnStartSwitch);
  EXPECT_EQ(onlyToast(), L"程序锁设置保存失败，请检查磁盘空间和权限");
  EXPECT_TRUE(page.lockOnStartSwitch->on);  // back to the file's state
  click(page.appLockSwitch);
  ASSERT_NE(page.pageDialog, nullptr);
  // The damaged file yields no verifier to match, so the answer is wrong and the prompt stays open
  // until it is closed by hand.
  answer({L"anything"});
  EXPECT_EQ(dialogNote(), L"密码错误");
  page.closeDialog();
}

TEST_F(AppLockTest, WhileControlledTheGroupIsReadOnly) {
  turnOn(L"abcd");
  auto& page = *page_;
  page.controlled = true;
  // Applies the controlled state to the page that is already open, without loading it again.
  page.syncAccessNote();
  for (kelvaron::SettingRow* row : rowsOfTab(kelvaron::kSettingsTabSystem)) {
    if (row->labelView->text == L"启用程序锁" || row->labelView->text == L"闲置后自动锁定") {
      EXPECT_FALSE(row->enabled);
      EXPECT_TRUE(row->lockMark->visible);
    }
  }
  kvtest::LogCapture log;
  // Called directly, past the disabled controls: the functions themselves must refuse to open a
  // prompt, and the continuation must not run.
  page.askNewLockPassword(false);
  page.askCurrentLockPassword(L"关闭程序锁", L"关闭", [] { FAIL(); }, true);
  EXPECT_EQ(page.pageDialog, nullptr);
  const std::string before = lockBytes();
  // The password is the right one, so only the read-only rule can refuse it.
  EXPECT_TRUE(page.lockCommand(L"lock-off:abcd"));
  EXPECT_TRUE(page.lockCommand(L"lock-opt:idle=1"));
  EXPECT_EQ(log.count("settings are read-only while being controlled"), 2u);
  EXPECT_EQ(lockBytes(), before);
}

TEST(LockTexts, RefusalsSayHowLongToWait) {
  AppLock lock;
  EXPECT_EQ(kelvaron::lockFailText(lock, kelvaron::kUnlockWrongPassword, 1000), L"密码错误");
  // The wait is retry_at minus now: 30 seconds here. Further down, 61 seconds round up to 2
  // minutes, and 98999 seconds are capped at 15 minutes.
  lock.retry_at = 1030;
  EXPECT_EQ(kelvaron::lockFailText(lock, kelvaron::kUnlockWrongPassword, 1000), L"密码错误，请 30 秒后重试");
  lock.retry_at = 1061;
  EXPECT_EQ(kelvaron::lockFailText(lock, kelvaron::kUnlockWaiting, 1000), L"错误次数过多，请 2 分钟后重试");
  lock.retry_at = 99999;
  EXPECT_EQ(kelvaron::lockFailText(lock, kelvaron::kUnlockWaiting, 1000), L"错误次数过多，请 15 分钟后重试");
  // A successful unlock gives no text, even with a retry time still ahead.
  EXPECT_EQ(kelvaron::lockFailText(lock, kelvaron::kUnlockOk, 1000), L"");
}

}  // namespace
}  // namespace settingstest
