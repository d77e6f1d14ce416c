// The start-up switch against the system's autostart: the real Run value of
// the prefix's user and an honest stand-in for schtasks.exe (its task table
// is a file). The switch shows what is registered, not what was asked for.
#include <gtest/gtest.h>

#include "app/settings/SettingsFixture.h"
#include "app/shell/Autostart.h"
#include "core/base/ProcessInfo.h"

namespace settingstest {
namespace {

std::optional<std::wstring> runValue() {
  wchar_t buffer[2048] = {};
  DWORD size = sizeof(buffer);
  if (RegGetValueW(HKEY_CURRENT_USER, kelvaron::kRunKey, kelvaron::kRunValueName, RRF_RT_REG_SZ, nullptr, buffer,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

class Autostart : public SettingsPageTest {
 protected:
  void SetUp() override {
    schtasksProgram_ = true;
    SettingsPageTest::SetUp();
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kelvaron::kRunKey, kelvaron::kRunValueName);
  }
  void TearDown() override {
    SettingsPageTest::TearDown();
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kelvaron::kRunKey, kelvaron::kRunValueName);
  }
};

TEST_F(Autostart, OnWritesTheRunValueAndATaskThatStaysLeavesTheSwitchOn) {
  auto& page = open();
  EXPECT_FALSE(page.autostartSwitch->on);
  click(page.autostartSwitch);
  // Wine's folders read as writable by others, so the task is never made.
  EXPECT_EQ(runValue(), L"\"" + kelvaron::module_path() + L"\" --tray");
  EXPECT_TRUE(page.autostartSwitch->on);
  EXPECT_TRUE(page.autostartOn);
  EXPECT_EQ(onlyToast(), L"已保存");
  EXPECT_EQ(stored().autostart, 1);

  // A task the tool cannot delete: its table cannot be replaced.
  ASSERT_TRUE(kvtest::write_file(schtasksDir_ / L"tasks.txt", "Kelvaron Autostart\tschtasks /Create\n"));
  ASSERT_TRUE(CreateDirectoryW((schtasksDir_ / L"tasks.txt.tmp").c_str(), nullptr));
  advance(5000);
  click(page.autostartSwitch);
  EXPECT_FALSE(runValue().has_value());
  EXPECT_TRUE(page.autostartSwitch->on);
  EXPECT_TRUE(page.autostartOn);
  const std::vector<Shown> shown = toasts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].tone, theme::Warning);
  EXPECT_EQ(shown[0].text, L"开机自启设置失败，其他设置已保存");
  RemoveDirectoryW((schtasksDir_ / L"tasks.txt.tmp").c_str());
}

}  // namespace
}  // namespace settingstest
