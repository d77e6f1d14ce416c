// The settings page's save path on a real settings.json: what a change
// writes and which one toast it shows, saves that change nothing, repeated
// success texts, a file held by another program, values the page has no
// control for, and stored values out of range.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/settings/SettingsFixture.h"
#include "support/HeldFile.h"

namespace settingstest {
namespace {

nlohmann::json fileJson(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

TEST_F(SettingsPageTest, EachChangeSavesAndSaysWhenItApplies) {
  store(R"({"elevate": 0, "lan_discovery": 0, "trust_days": 30, "wan_direct": 1})");
  auto& page = open();
  showTab(kelvaron::kSettingsTabDisplay);
  click(page.vsyncSwitch);
  EXPECT_EQ(stored().vsync, 1);
  const std::vector<Shown> first = toasts();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, L"已保存");
  EXPECT_EQ(first[0].tone, theme::Success);
  // The fields without a control keep what was stored.
  const kelvaron::Settings s = stored();
  EXPECT_EQ(s.elevate, 0);
  EXPECT_EQ(s.lan_discovery, 0);
  EXPECT_EQ(s.trust_days, 30);
  EXPECT_EQ(s.wan_direct, 1);

  choose(page.rendererCombo, 1);
  EXPECT_EQ(stored().renderer, 1);
  EXPECT_EQ(onlyToast(), L"已保存，下次连接时生效");

  // Nothing differs: nothing written, nothing said.
  const std::string before = bytes();
  const FILETIME written = writeTime();
  advance(5000);
  page.save();
  EXPECT_EQ(bytes(), before);
  const FILETIME unchanged = writeTime();
  EXPECT_EQ(CompareFileTime(&written, &unchanged), 0);
  EXPECT_TRUE(toasts().empty());
}

TEST_F(SettingsPageTest, ARepeatedSuccessIsShownOnceUnlessAnErrorCameBetween) {
  auto& page = open();
  showTab(kelvaron::kSettingsTabDisplay);
  click(page.vsyncSwitch);
  EXPECT_EQ(onlyToast(), L"已保存");
  advance(3000);
  click(page.vsyncSwitch);
  EXPECT_EQ(stored().vsync, 0);
  EXPECT_TRUE(toasts().empty());

  // A refusal in between (the interface of the service) lets the next one show.
  kelvaron::is_system_agent = true;
  click(page.lagGuardSwitch);
  EXPECT_EQ(onlyToast(), L"服务模式界面不支持此操作");
  EXPECT_EQ(stored().lag_guard, 0);
  EXPECT_FALSE(page.lagGuardSwitch->on);  // reloaded from the file
  kelvaron::is_system_agent = false;
  advance(100);
  click(page.vsyncSwitch);
  EXPECT_EQ(onlyToast(), L"已保存");
  advance(3300);
  click(page.vsyncSwitch);
  EXPECT_EQ(onlyToast(), L"已保存");
}

TEST_F(SettingsPageTest, AFileHeldByAnotherProgramIsNotWritten) {
  store(R"({"vsync": 0, "audio": 1})");
  auto& page = open();
  const std::string before = bytes();
  kvtest::HeldFile held(settingsPath());
  ASSERT_TRUE(held.held());
  showTab(kelvaron::kSettingsTabDisplay);
  click(page.vsyncSwitch);
  const std::vector<Shown> shown = toasts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].tone, theme::Danger);
  EXPECT_EQ(shown[0].text, L"设置保存失败，请稍后重试");
  ASSERT_TRUE(held.release());
  EXPECT_EQ(bytes(), before);
}

TEST_F(SettingsPageTest, StoredValuesOutOfRangeAreShownAsTheirFallbackAndWrittenOnce) {
  store(R"({"quality": 9, "fps": "fast", "rate_cap_mbps": 7, "clipboard": 7, "session_open": 5,
            "renderer": 3, "custom_mbps": 9999, "proxy_type": 5, "proxy_port": "00080",
            "mic_device": ")" + std::string(500, 'm') + R"(", "hotkeys": ")" + std::string(1 << 20, 'x') + R"("})");
  auto& page = open();
  EXPECT_EQ(page.rateCapCombo->items.at(static_cast<size_t>(page.rateCapCombo->selected)), L"不限");
  EXPECT_EQ(page.clipboardCombo->items.at(static_cast<size_t>(page.clipboardCombo->selected)), L"双向");
  EXPECT_EQ(page.openModeCombo->selected, 0);
  EXPECT_EQ(page.rendererCombo->selected, 0);
  EXPECT_EQ(page.proxyTypeCombo->selected, 0);

  showTab(kelvaron::kSettingsTabDisplay);
  click(page.vsyncSwitch);
  EXPECT_EQ(onlyToast(), L"已保存");
  const nlohmann::json written = fileJson(bytes());
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(written.value("rate_cap_mbps", -1), 0);
  EXPECT_EQ(written.value("vsync", -1), 1);
  const kelvaron::Settings s = stored();
  EXPECT_TRUE(s.mic_device.empty());
  EXPECT_TRUE(s.custom_mbps >= 1 && s.custom_mbps <= 500) << s.custom_mbps;

  // What was written reads back as the page has it: a second save writes nothing.
  const std::string after = bytes();
  advance(5000);
  page.save();
  EXPECT_EQ(bytes(), after);
  EXPECT_TRUE(toasts().empty());
}

}  // namespace
}  // namespace settingstest
