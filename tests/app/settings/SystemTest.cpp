// The settings tab "系统" on a real settings.json and registry: the interface
// preferences, the picture this computer sends, the virtual display that is
// stored only once allowed, the recording folder through the shell's folder
// picker, the tab while controlled; and the diagnostics card of "关于".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/settings/SettingsFixture.h"
#include "app/shell/Prefs.h"
#include "app/shell/ShellOpen.h"
#include "core/base/DataDir.h"
#include "core/base/Log.h"
#include "core/clip/Clipboard.h"
#include "engine/record/StreamRecorder.h"
#include "support/FakeFileDialog.h"
#include "ui/layers/Dialog.h"
#include "ui/controls/Button.h"

namespace settingstest {
namespace {

// Works the system tab through the page's controls and methods, then reads each result where it
// lands: settings.json through stored(), the registry, the clipboard or the recorded shell calls.
// Callbacks and replaceable functions on the page, such as folderDialog and deviceCodeText, let a
// test steer what the page is told. Tests set page.controlled by hand, and the rows follow only
// after load() or syncAccessNote(). Reading toasts empties the stack, so each onlyToast() covers
// just the time since the previous read.
class SystemTest : public SettingsPageTest {
 protected:
  void TearDown() override {
    // The recording function captures this fixture, so it is taken out before the fixture goes
    // away.
    kelvaron::set_shell_open_for_tests(nullptr);
    SettingsPageTest::TearDown();
  }
  // The shell's answers, as "verb target".
  void recordShell() {
    kelvaron::set_shell_open_for_tests([this](const std::wstring& verb, const std::wstring& target) {
      shell_.push_back(verb + L" " + target);
      // Answering true makes each call look successful to the page, while nothing is really
      // opened.
      return true;
    });
  }
  // With nothing selected, an index of -1 becomes a huge size_t and at() throws, so the test fails
  // instead of reading outside the list.
  std::wstring itemOf(ui::ComboBox* combo) const { return combo->items.at(static_cast<size_t>(combo->selected)); }
  std::vector<std::wstring> shell_;
};

TEST_F(SystemTest, InterfaceChoicesAreRegistryPreferencesAndLeaveTheSettingsFileAlone) {
  auto& page = open();
  std::vector<int> appearance;
  int closeChanged = 0;
  page.onAppearanceChanged = [&](int mode) { appearance.push_back(mode); };
  page.onCloseActionChanged = [&] { ++closeChanged; };
  EXPECT_EQ(itemOf(page.appearanceCombo), L"深色");  // no preference stored
  EXPECT_EQ(itemOf(page.closeActionCombo), L"最小化到托盘");
  const std::string before = bytes();

  choose(page.closeActionCombo, 1);
  std::wstring key, value;
  kelvaron::pref_key_path("window/close_action", &key, &value);
  wchar_t text[16] = {};
  DWORD type = 0;
  DWORD size = sizeof text;
  // The value is read straight from the registry, past the preference functions. RRF_RT_ANY
  // accepts any type, so the type can be checked by itself below; size counts bytes, not
  // characters.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_ANY, &type, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_STREQ(text, L"quit");
  EXPECT_EQ(onlyToast(), L"已保存");
  EXPECT_EQ(closeChanged, 1);

  choose(page.appearanceCombo, 1);
  EXPECT_EQ(appearance, std::vector<int>{1});
  EXPECT_EQ(bytes(), before);

  // The preference is changed behind the page's back, so only load() can bring it into the combo
  // box.
  kelvaron::pref_set_text("appearance/mode", L"system");
  page.load();
  EXPECT_EQ(itemOf(page.appearanceCombo), L"跟随系统");
  EXPECT_EQ(itemOf(page.closeActionCombo), L"退出程序");
  EXPECT_TRUE(appearance.size() == 1);  // loading calls nobody
}

TEST_F(SystemTest, HostPictureRowsSaveAtOnce) {
  // 45 is not among the offered frame rates, so the combo box falls back to "不限".
  store(R"({"host_fps_max": 45, "color": 1})");
  auto& page = open();
  EXPECT_EQ(itemOf(page.hostFpsCombo), L"不限");
  EXPECT_EQ(itemOf(page.colorCombo), L"真彩");
  choose(page.hostFpsCombo, 2);
  EXPECT_EQ(stored().host_fps_max, 60);
  EXPECT_EQ(onlyToast(), L"已保存");
  // The same success text is swallowed when it repeats too soon: SaveTest sees none after 3000 ms
  // and one after 3300. Without this step the second "已保存" would not appear.
  advance(5000);
  choose(page.colorCombo, 0);
  EXPECT_EQ(stored().color, 0);
  EXPECT_EQ(onlyToast(), L"已保存");  // not one of the next-connection changes
  click(page.hwEncodeSwitch);
  EXPECT_EQ(stored().hw_encode, 0);
}

TEST_F(SystemTest, TheVirtualDisplayIsStoredOnlyOnceAllowed) {
  auto& page = open();
  click(page.virtualDisplaySwitch);
  // The click alone must not leave the switch on; it turns on only after the dialog is confirmed.
  EXPECT_FALSE(page.virtualDisplaySwitch->on);
  ASSERT_NE(page.pageDialog, nullptr);
  // It names the driver and the publisher it makes trusted.
  EXPECT_EQ(page.pageDialog->options.message,
            L"首次使用将安装 Virtual Display Driver 显示驱动，并将其发布者 SignPath Foundation 设为受信任");
  // Focus starts on the cancel button, so a hasty Enter declines the driver.
  EXPECT_EQ(host().focus, page.pageDialog->cancelButton);
  kvtest::tap(VK_RETURN);  // on "取消"
  ASSERT_TRUE(kvtest::pump_until([&] { return page.pageDialog == nullptr; }, 5000));
  EXPECT_FALSE(page.virtualDisplaySwitch->on);
  EXPECT_EQ(stored().virtual_display, 0);

  click(page.virtualDisplaySwitch);
  ASSERT_NE(page.pageDialog, nullptr);
  click(page.pageDialog->okButton);
  ASSERT_TRUE(kvtest::pump_until([&] { return page.pageDialog == nullptr; }, 5000));
  EXPECT_TRUE(page.virtualDisplaySwitch->on);
  EXPECT_EQ(stored().virtual_display, 1);

  // Off needs no permission.
  click(page.virtualDisplaySwitch);
  EXPECT_EQ(page.pageDialog, nullptr);
  EXPECT_EQ(stored().virtual_display, 0);

  // While controlled no prompt opens, and one open when control begins
  // stores nothing.
  click(page.virtualDisplaySwitch);
  ASSERT_NE(page.pageDialog, nullptr);
  // The state changes while the dialog is open, and closing it must not count as consent.
  // askVirtualDisplay is then called directly, because the refusal has to hold in the method
  // itself and not just in a disabled switch.
  page.controlled = true;
  page.closeDialog();
  page.askVirtualDisplay();
  EXPECT_EQ(page.pageDialog, nullptr);
  EXPECT_EQ(stored().virtual_display, 0);
}

TEST_F(SystemTest, TheRecordingFolderIsPickedKeptOrReset) {
  auto& page = open();
  const std::wstring defaultFolder = kelvaron::default_recording_folder();
  ASSERT_FALSE(defaultFolder.empty());
  EXPECT_EQ(page.recordFolderView->text, defaultFolder + L"（默认）");
  EXPECT_FALSE(page.recordResetButton->visible);

  auto* cancel = new kvtest::FakeDialog;
  // This is the result the shell's dialog gives when the user cancels; the page must take it as no
  // choice and write nothing.
  cancel->show_result = HRESULT_FROM_WIN32(ERROR_CANCELLED);
  page.folderDialog = kvtest::giving(cancel);
  const std::string before = bytes();
  page.pickRecordFolder();
  EXPECT_EQ(cancel->title, L"选择录像保存位置");
  EXPECT_EQ(bytes(), before);
  EXPECT_FALSE(page.recordResetButton->visible);
  // The test holds its own reference until here, so the title could still be read after the page
  // had finished with the dialog.
  cancel->Release();

  kvtest::TempDir dir;
  auto* pick = new kvtest::FakeDialog;
  pick->results = {kvtest::file_item(dir.path())};
  page.folderDialog = kvtest::giving(pick);
  page.pickRecordFolder();
  EXPECT_EQ(kelvaron::utf8_to_wide(stored().record_dir), dir.path());
  EXPECT_EQ(page.recordFolderView->text, dir.path());
  EXPECT_TRUE(page.recordResetButton->visible);
  EXPECT_EQ(onlyToast(), L"已保存");

  // Controlled: the rows are read-only and a folder picked meanwhile is not taken.
  page.controlled = true;
  page.syncAccessNote();
  kvtest::TempDir other;
  pick->results.push_back(kvtest::file_item(other.path()));
  // The swap puts the other folder in front. With the folder already stored still first, the check
  // below would pass even if the pick were taken.
  std::swap(pick->results.front(), pick->results.back());
  page.pickRecordFolder();
  EXPECT_EQ(kelvaron::utf8_to_wide(stored().record_dir), dir.path());
  page.controlled = false;
  page.syncAccessNote();
  pick->Release();

  click(page.recordResetButton);
  // The default is stored as an empty string, not as its path; the view fills in the default
  // folder for display.
  EXPECT_EQ(stored().record_dir, "");
  EXPECT_EQ(page.recordFolderView->text, defaultFolder + L"（默认）");
  EXPECT_FALSE(page.recordResetButton->visible);
}

TEST_F(SystemTest, WhileControlledOnlyTheUnprotectedRowsChange) {
  auto& page = open();
  page.controlled = true;
  page.load();
  std::vector<std::wstring> locked;
  for (kelvaron::SettingRow* row : rowsOfTab(kelvaron::kSettingsTabSystem)) {
    // The lock mark and the enabled state must agree on every row of the tab, locked or not.
    EXPECT_EQ(row->lockMark->visible, !row->enabled);
    if (!row->enabled) locked.push_back(row->labelView->text);
  }
  // The comparison is exact and in page order, so a protected row that is added, moved or renamed
  // has to be changed here too.
  const std::vector<std::wstring> expected{L"启用程序锁",     L"启动时锁定",           L"最小化时锁定",
                                           L"闲置后自动锁定", L"锁定界面显示设备代码", L"允许用 Windows 验证解锁",
                                           L"开机自启",       L"防止电脑休眠",         L"允许对方添加虚拟屏",
                                           L"保存位置",       L"被控时自动录屏"};
  EXPECT_EQ(locked, expected);
  EXPECT_TRUE(page.lockStrip->visible);

  // This row is not in the locked list, so its click is still saved while the computer is
  // controlled.
  click(page.screenOnSwitch);
  EXPECT_EQ(stored().screen_on, 0);
  click(page.keepAwakeSwitch);  // disabled: nothing
  EXPECT_TRUE(page.keepAwakeSwitch->on);
  EXPECT_EQ(stored().keep_awake, 1);
}

// Within major version 10 the build decides: 21999 is still Windows 10, 22000 is 11. Above 10 the
// build plays no part, as 11.2.1 shows with build 1, and 6.1 gets no product number at all.
TEST(WindowsVersion, ElevenFromBuild22000AndFromMajorVersionsAbove10) {
  EXPECT_EQ(kelvaron::windowsVersionText(10, 0, 22000), L"Windows 11（10.0.22000，64 位）");
  EXPECT_EQ(kelvaron::windowsVersionText(10, 0, 21999), L"Windows 10（10.0.21999，64 位）");
  EXPECT_EQ(kelvaron::windowsVersionText(11, 2, 1), L"Windows 11（11.2.1，64 位）");
  EXPECT_EQ(kelvaron::windowsVersionText(6, 1, 7601), L"Windows（6.1.7601，64 位）");
}

TEST_F(SystemTest, DiagnosticsAreCopiedWithWhatTheProvidersKnow) {
  auto& page = open();
  // A provider that returns an empty string differs from one that is null: the server reads "（未知）"
  // here, and "（不可用）" below once serverText is null.
  page.deviceCodeText = [] { return std::wstring(); };
  page.serverText = [] { return std::wstring(); };
  page.copyDiagnostics();
  std::string text;
  ASSERT_TRUE(kelvaron::clipboard_get_text(&text));
  const std::wstring expected = L"澄隼 Kelvaron 1.0.0\r\n系统：" + kelvaron::windowsVersionText() +
                                L"\r\n运行权限：管理员\r\n数据目录：" + kelvaron::data_dir() +
                                L"\r\n设备代码：（获取中）\r\n服务器：（未知）\r\n";
  EXPECT_EQ(kelvaron::utf8_to_wide(text), expected);
  EXPECT_EQ(onlyToast(), L"诊断信息已复制");

  page.deviceCodeText = [] { return std::wstring(L"123 456 789"); };
  page.serverText = nullptr;
  page.isElevated = [] { return false; };
  const std::wstring more = page.diagnosticsText();
  EXPECT_NE(more.find(L"\r\n运行权限：普通\r\n"), std::wstring::npos);
  EXPECT_NE(more.find(L"\r\n设备代码：123 456 789\r\n服务器：（不可用）\r\n"), std::wstring::npos);
  // The service interface takes precedence: isElevated still answers false, yet the text no longer
  // says "普通".
  kelvaron::is_system_agent = true;
  EXPECT_NE(page.diagnosticsText().find(L"运行权限：系统权限（服务模式界面）"), std::wstring::npos);
}

TEST_F(SystemTest, OpenLogsSelectsTheCurrentFileElseTheNewestElseOpensTheFolder) {
  kvtest::TempDir local;
  // The log folder is looked up under LOCALAPPDATA, so this override and the separate base name
  // keep the run's real logs out of the search.
  kvtest::EnvOverride appData(L"LOCALAPPDATA", local.path());
  const std::wstring base = kelvaron::log_base_name;
  kelvaron::log_base_name = L"kvsettingslogs";
  kelvaron::log_reset_for_tests();
  auto& page = open();
  recordShell();
  const std::wstring logs = local.path() + L"\\Kelvaron\\logs";

  // The folder does not exist yet either, and its path is still handed to the shell with "open".
  page.openLogs();  // no log file at all
  ASSERT_TRUE(CreateDirectoryW((local.path() + L"\\Kelvaron").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(logs.c_str(), nullptr));
  ASSERT_TRUE(kvtest::write_file(logs + L"\\kvsettingslogs.1.log", "older\n"));
  page.openLogs();  // the current one deleted: the newest
  ASSERT_TRUE(kvtest::write_file(logs + L"\\kvsettingslogs.log", "now\n"));
  page.openLogs();
  kelvaron::is_system_agent = true;
  page.openLogs();  // refused
  kelvaron::is_system_agent = false;

  // The base name and the log state are global, so both are put back for the tests that follow.
  kelvaron::log_base_name = base;
  kelvaron::log_reset_for_tests();
  // Four calls leave three entries: the refused one never reaches the shell and shows the only
  // toast.
  const std::vector<std::wstring> expected{L"open " + logs, L"select " + logs + L"\\kvsettingslogs.1.log",
                                           L"select " + logs + L"\\kvsettingslogs.log"};
  EXPECT_EQ(shell_, expected);
  EXPECT_EQ(onlyToast(), L"服务模式界面不支持此操作");
}

}  // namespace
}  // namespace settingstest
