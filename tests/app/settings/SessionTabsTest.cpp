// The "会话" and "显示" tabs: the custom bit rate with its check, and the
// microphone list from a PulseAudio daemon of the run (CTest's audio fixtures),
// to which the test adds a source.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/kit/TextView.h"
#include "app/settings/SettingsFixture.h"

namespace settingstest {
namespace {

TEST_F(SettingsPageTest, CustomBitRateIsCheckedAndKeptOutOfTheOtherChanges) {
  auto& page = open();
  showTab(kelvaron::kSettingsTabSession);
  EXPECT_FALSE(page.bandwidthGroup->visible);
  choose(page.qualityCombo, 4);
  EXPECT_TRUE(page.bandwidthGroup->visible);
  EXPECT_EQ(page.qualityRow->hint, L"1–500 Mbps，建议不超过上行带宽");
  EXPECT_EQ(stored().quality, 4);
  toasts();

  type(page.bandwidthField, L"600", true);
  EXPECT_EQ(page.qualityRow->note->text, L"需在 1–500 Mbps 之间，未保存");
  EXPECT_TRUE(page.qualityRow->note->visible);
  EXPECT_TRUE(page.bandwidthField->textBox->error);
  EXPECT_EQ(stored().custom_mbps, 20);
  EXPECT_EQ(page.bandwidthField->textBox->text, L"600");

  // The next change is saved; the rejected text and its note stay.
  click(page.fixedFpsSwitch);
  EXPECT_EQ(stored().fixed_fps, 1);
  EXPECT_EQ(stored().custom_mbps, 20);
  EXPECT_TRUE(page.qualityRow->note->visible);

  type(page.bandwidthField, L"80", true);
  EXPECT_EQ(stored().custom_mbps, 80);
  EXPECT_FALSE(page.qualityRow->note->visible);
  type(page.bandwidthField, L"0", true);
  EXPECT_TRUE(page.qualityRow->note->visible);

  choose(page.qualityCombo, 2);  // 高清
  EXPECT_FALSE(page.bandwidthGroup->visible);
  EXPECT_FALSE(page.qualityRow->note->visible);
  EXPECT_FALSE(page.bandwidthField->textBox->error);
  EXPECT_EQ(page.qualityRow->hint, L"「自动」按对方屏幕分辨率选择");
  EXPECT_EQ(page.bandwidthField->textBox->text, L"80");  // the stored value again
  EXPECT_EQ(stored().quality, 2);
}

bool hasItemWith(const ui::ComboBox* combo, const std::wstring& part) {
  return std::any_of(combo->items.begin(), combo->items.end(),
                     [&](const std::wstring& item) { return item.find(part) != std::wstring::npos; });
}

TEST_F(SettingsPageTest, MicrophonesListTheDaemonsSourcesAndKeepAMissingChoice) {
  store(R"({"mic_device": "{0.0.1.00000000}.{gone}"})");
  auto& page = open();
  showTab(kelvaron::kSettingsTabDisplay);
  const std::vector<std::wstring>& items = page.micCombo->items;
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items.front(), L"系统默认");
  EXPECT_TRUE(hasItemWith(page.micCombo, L"KvDesk"));
  EXPECT_EQ(items.back(), L"上次选择的麦克风（未连接）");
  EXPECT_EQ(page.micCombo->selected, static_cast<int>(items.size()) - 1);

  click(page.vsyncSwitch);
  EXPECT_EQ(stored().mic_device, "{0.0.1.00000000}.{gone}");
  const size_t count = items.size();
  page.refresh();
  EXPECT_EQ(page.micCombo->items.size(), count);
  EXPECT_EQ(page.selectedMicrophone(), "{0.0.1.00000000}.{gone}");

  // A connected one chosen stays chosen when the list is made again.
  const auto desk = std::find_if(items.begin(), items.end(),
                                 [](const std::wstring& item) { return item.find(L"KvDesk") != std::wstring::npos; });
  const int deskItem = static_cast<int>(desk - items.begin());
  choose(page.micCombo, deskItem);
  const std::string deskId = stored().mic_device;
  EXPECT_FALSE(deskId.empty());
  EXPECT_EQ(deskId, page.micIds.at(static_cast<size_t>(deskItem)));
  page.refresh();
  EXPECT_EQ(page.micCombo->items.size(), count - 1);  // the missing one is gone
  EXPECT_EQ(page.selectedMicrophone(), deskId);

  choose(page.micCombo, 0);
  EXPECT_EQ(stored().mic_device, "");
}

}  // namespace
}  // namespace settingstest
