// The settings tab "关于": the program's facts, its links and data folder
// through the shell, and the update card in each state the updater reports.
#include <gtest/gtest.h>

#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/settings/SettingsFixture.h"
#include "app/shell/ProductPages.h"
#include "app/shell/ShellOpen.h"
#include "core/base/DataDir.h"
#include "core/link/IdentityKey.h"

namespace settingstest {
namespace {

using kelvaron::ActionButton;
using kelvaron::UpdateStatus;

class AboutTest : public SettingsPageTest {
 protected:
  // The hook may hold a reference to a local of the test body, which is gone by now, so it is
  // removed before the fixture's own teardown runs.
  void TearDown() override {
    kelvaron::set_shell_open_for_tests(nullptr);
    SettingsPageTest::TearDown();
  }
  std::wstring status() const { return page_->updateStatusView->text; }
  // Builds a status from the fields that a case needs. A progress of -1 stands for no known
  // percentage: the card then names the download without a number.
  static UpdateStatus state(int32_t value, const wchar_t* version = L"", const wchar_t* notes = L"",
                            int32_t progress = -1, const wchar_t* detail = L"") {
    UpdateStatus s;
    s.state = value;
    s.version = version;
    s.notes = notes;
    s.progress = progress;
    s.detail = detail;
    return s;
  }
};

// Puts one page through the states in turn, so each status must also replace what the one before
// it left on the card. The two counters tell which hook the shared button reached.
TEST_F(AboutTest, TheUpdateCardFollowsEveryState) {
  auto& page = open();
  int checks = 0;
  int installs = 0;
  page.onCheckUpdate = [&] { ++checks; };
  page.onInstallUpdate = [&] { ++installs; };
  showTab(kelvaron::kSettingsTabAbout);
  EXPECT_EQ(status(), L"自动检查更新已开启");
  EXPECT_FALSE(page.notesHeading->visible);

  struct Case {
    UpdateStatus given;
    const wchar_t* text;
    bool enabled;
  };
  // State 2 is given no version, so the 1.0.0 in its text is the running program's. States 5 and 6
  // show their detail word for word, but only 5 leaves the button enabled for another try. State 9
  // falls back to the text the card starts with.
  const Case cases[] = {
      {state(1), L"正在检查更新…", false},
      {state(2), L"已是最新版本（1.0.0）", true},
      {state(3, L"2.0.0", L"", 42), L"发现新版本 2.0.0，正在后台下载 42%…", false},
      {state(3, L"2.0.0"), L"发现新版本 2.0.0，正在后台下载…", false},
      {state(5, L"2.0.0", L"", -1, L"更新下载失败，请稍后重试"), L"更新下载失败，请稍后重试", true},
      {state(6, L"", L"", -1, L"当前环境不支持自动更新"), L"当前环境不支持自动更新", false},
      {state(9), L"自动检查更新已开启", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.state);
    page.setUpdateState(c.given);
    EXPECT_EQ(status(), c.text);
    EXPECT_EQ(page.updateButton->enabled, c.enabled);
    // Label and icon stay the same in all of these states; only state 4 below turns the button
    // into the install button.
    EXPECT_EQ(page.updateButton->text, L"检查更新");
    EXPECT_EQ(page.updateButton->leadingIcon, kelvaron::Icon::Refresh);
    EXPECT_FALSE(page.notesHeading->visible);  // no notes
  }
  page.setUpdateState(state(2));
  click(page.updateButton);
  EXPECT_EQ(checks, 1);

  // Ready: "立即更新" with the download arrow, and the notes shown.
  const std::wstring longNotes(10000, L'新');
  // The 10000 characters must arrive in the notes view uncut, as the comparison below checks.
  page.setUpdateState(state(4, L"2.0.0", longNotes.c_str()));
  host().UpdateLayout();
  EXPECT_EQ(status(), L"新版本 2.0.0 已就绪，重启后生效");
  EXPECT_EQ(page.updateButton->text, L"立即更新");
  EXPECT_EQ(page.updateButton->kind, ActionButton::Primary);
  EXPECT_EQ(page.updateButton->leadingIcon, kelvaron::Icon::Download);
  EXPECT_TRUE(page.notesHeading->visible);
  EXPECT_EQ(page.notesHeading->text, L"2.0.0 的更新说明");
  EXPECT_EQ(page.notesView->text, longNotes);
  click(page.updateButton);
  EXPECT_EQ(installs, 1);
  // Still 1 from the click in state 2: in state 4 the same button calls the install hook instead
  // of the check hook.
  EXPECT_EQ(checks, 1);
}

TEST_F(AboutTest, FactsAndLinksOpenThroughTheShellOutsideServiceMode) {
  std::vector<std::wstring> opened;
  kelvaron::set_shell_open_for_tests([&](const std::wstring& verb, const std::wstring& target) {
    opened.push_back(verb + L" " + target);
    return true;
  });
  auto& page = open();
  showTab(kelvaron::kSettingsTabAbout);
  EXPECT_EQ(page.versionLine->text, L"版本 1.0.0  ·  以管理员身份运行");  // every Wine process is elevated
  ASSERT_EQ(page.infoValues.size(), 2u);
  EXPECT_EQ(page.infoValues[0]->text, kelvaron::data_dir());
  // The key differs between machines, so the expected text is worked out from the fingerprint at
  // run time, with the placeholder when there is none.
  const std::string fingerprint = kelvaron::identity_key().fingerprint();
  EXPECT_EQ(page.infoValues[1]->text,
            fingerprint.empty() ? L"（不可用）" : kelvaron::utf8_to_wide(kelvaron::short_fingerprint(fingerprint)));

  ASSERT_EQ(page.aboutButtons.size(), 4u);
  for (ActionButton* button : page.aboutButtons) click(button);
  // Listed in the order of the buttons: data folder, product site, terms, privacy. Comparing whole
  // vectors checks the order too, and that each click opened exactly one target.
  const std::vector<std::wstring> expected{L"open " + kelvaron::data_dir(), std::wstring(L"open ") + kelvaron::kProductSiteUrl,
                                           std::wstring(L"open ") + kelvaron::kTermsPageUrl,
                                           std::wstring(L"open ") + kelvaron::kPrivacyPageUrl};
  EXPECT_EQ(opened, expected);
  EXPECT_EQ(page.aboutButtons[1]->tooltip, kelvaron::kProductSiteUrl);

  opened.clear();
  // Discards the toasts shown so far, so that those read below come from the refused clicks.
  toasts();
  kelvaron::is_system_agent = true;
  for (ActionButton* button : page.aboutButtons) click(button);
  EXPECT_TRUE(opened.empty());
  const std::vector<Shown> refused = toasts();
  // Without this an empty list would pass the loop below unnoticed. The number of toasts is left
  // open; only their text is fixed.
  ASSERT_FALSE(refused.empty());
  for (const Shown& shown : refused) EXPECT_EQ(shown.text, L"服务模式界面不支持此操作");
}

// A copy run from where it was unpacked offers to install itself; the button
// asks the main window, and is gone where there is nothing to install.
TEST_F(AboutTest, ACopyThatIsNotInstalledOffersToInstallItself) {
  auto& page = open();
  int asked = 0;
  page.onInstallApp = [&] { ++asked; };
  showTab(kelvaron::kSettingsTabAbout);
  struct Case {
    int offer;
    const wchar_t* text;  // nullptr: no button
  };
  // Offer 0 installs, 2 installs over an existing copy and 1 hides the button. The hidden case
  // goes last, after the button has been visible, and skips the click, so three cases make two
  // requests.
  for (const Case& c : {Case{0, L"安装到这台电脑"}, Case{2, L"覆盖安装"}, Case{1, nullptr}}) {
    SCOPED_TRACE(c.offer);
    page.installOffer = [&] { return c.offer; };
    // Makes the page take up the offer that the hook now returns; the layout after it gives the
    // button the size and place that the click needs.
    page.refresh();
    host().UpdateLayout();
    kvtest::pump();
    ASSERT_NE(page.installButton, nullptr);
    EXPECT_EQ(page.installButton->visible, c.text != nullptr);
    if (!c.text) continue;
    EXPECT_EQ(page.installButton->text, c.text);
    EXPECT_GT(page.installButton->AbsoluteRect().right - page.installButton->AbsoluteRect().left, 0);
    click(page.installButton);
  }
  EXPECT_EQ(asked, 2);
}

// Calls the text function directly, as the result for an empty fingerprint cannot be had from a
// machine that has a key. A fingerprint of 64 characters is cut to 16, in capitals and in groups
// of four.
TEST_F(AboutTest, ADeviceWithoutIdentityShowsNoFingerprint) {
  EXPECT_EQ(kelvaron::aboutFingerprintText(""), L"（不可用）");
  EXPECT_EQ(kelvaron::aboutFingerprintText(std::string(64, 'a')), L"AAAA AAAA AAAA AAAA");
}

}  // namespace
}  // namespace settingstest
