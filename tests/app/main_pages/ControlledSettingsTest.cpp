// The settings page while a real controller is served by the window's host:
// it comes in with the fixed password, the protected rows lock and the stored
// passwords are concealed for as long as the session lasts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/main_pages/PagesTesting.h"
#include "app/pages/SettingRow.h"
#include "app/pages/SettingsPage.h"
#include "core/store/Settings.h"
#include "ui/controls/Toggles.h"
#include "ui/edit/TextBox.h"

namespace {

constexpr char kFixed[] = "Stored123456";

// The row a control sits in.
kelvaron::SettingRow* rowOf(ui::Widget* control) {
  for (ui::Widget* w = control; w; w = w->parent) {
    if (auto* row = dynamic_cast<kelvaron::SettingRow*>(w)) return row;
  }
  return nullptr;
}

class ControlledSettingsTest : public kvtest::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    if (HasFatalFailure()) return;
    kelvaron::Settings s = kelvaron::load_settings();
    s.password = kFixed;
    ASSERT_EQ(kelvaron::save_settings(s), kelvaron::kSettingsSaved);
    w().hostSide().engine()->reload_settings();
    w().widgets().settingsPage->load();
  }
  std::string settingsFile() { return kvtest::read_file(main.profile / L"settings.json"); }
};

TEST_F(ControlledSettingsTest, ARealSessionLocksTheProtectedRowsAndConcealsThePassword) {
  kelvaron::SettingsPage& page = *w().widgets().settingsPage;
  kelvaron::SecretField& fixed = *page.fixedPasswordField;
  ASSERT_EQ(fixed.textBox->text, L"Stored123456");

  auto c = std::make_unique<kvtest::Controller>();
  ASSERT_TRUE(c->connect(port(), "", kFixed, key(1)));
  ASSERT_TRUE(c->hello(0x8, "ctl"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return primaryServing() && page.controlled; }, kvtest::kSlowMs));

  size_t locked = 0;
  for (kelvaron::SettingRow* row : page.rows) {
    if (!row->lockedWhileControlled) continue;
    ++locked;
    EXPECT_TRUE(row->lockMark->visible) << kelvaron::wide_to_utf8(row->labelView->text);
    EXPECT_FALSE(row->enabled) << kelvaron::wide_to_utf8(row->labelView->text);
  }
  EXPECT_GE(locked, 10u);
  for (ui::Widget* control : std::initializer_list<ui::Widget*>{page.autostartSwitch, page.keepAwakeSwitch,
                                                                page.appLockSwitch, page.recordResetButton,
                                                                page.fixedPasswordField}) {
    kelvaron::SettingRow* row = rowOf(control);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->lockedWhileControlled && !row->enabled) << kelvaron::wide_to_utf8(row->labelView->text);
  }
  EXPECT_FALSE(rowOf(page.screenOnSwitch)->lockedWhileControlled);
  EXPECT_TRUE(fixed.textBox->text.empty());
  EXPECT_EQ(fixed.textBox->placeholder, L"已设置，被控时不显示");

  // "屏幕常亮" still saves, around the fixed password (protected anew by
  // each save, so only what it decrypts to is compared).
  page.screenOnSwitch->SetOn(!page.screenOnSwitch->on, true);
  const kelvaron::Settings saved = kelvaron::load_settings();
  EXPECT_EQ(saved.screen_on, page.screenOnSwitch->on ? 1 : 0);
  EXPECT_EQ(saved.password, kFixed);
  EXPECT_FALSE(nlohmann::json::parse(settingsFile()).value("password_enc", "").empty());
  // Nor does the virtual display's question open.
  page.virtualDisplaySwitch->SetOn(true, true);
  EXPECT_EQ(page.pageDialog, nullptr);
  EXPECT_EQ(kelvaron::load_settings().virtual_display, 0);

  c.reset();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !primaryServing() && !page.controlled; }, kvtest::kSlowMs));
  EXPECT_EQ(fixed.textBox->text, L"Stored123456");
  EXPECT_TRUE(fixed.textBox->password) << "shown again, masked";
  EXPECT_TRUE(rowOf(page.autostartSwitch)->enabled);
  EXPECT_FALSE(rowOf(page.autostartSwitch)->lockMark->visible);
}

}  // namespace
