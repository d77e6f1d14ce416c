// The settings page in a real toolkit window under Xvfb, over settings.json in
// a data folder of the test's own and a registry root of its own, driven by
// real clicks and keys (client-area animations off), with the toasts it
// shows and the application's animation clock held by the test.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/kit/Dialog.h"
#include "app/kit/KitWindow.h"
#include "app/kit/TextField.h"
#include "app/pages/SettingRow.h"
#include "app/pages/SettingsPage.h"
#include "app/shell/Autostart.h"
#include "core/base/Dpapi.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/store/KeyRules.h"
#include "core/store/Settings.h"
#include "support/LogCapture.h"
#include "support/PrefRootScope.h"
#include "support/ProfileScope.h"
#include "support/TaskTable.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/controls/ComboBox.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/Animation.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/ToastStack.h"
#include "ui/widget/Host.h"

namespace settingstest {

constexpr float kPageWidth = 640;
constexpr float kPageHeight = 420;

// DPAPI that protects and unprotects nothing, as for another Windows user.
inline BOOL WINAPI refuseProtect(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
inline BOOL WINAPI refuseUnprotect(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                   DATA_BLOB*) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
inline const kelvaron::DpapiCalls kFailingDpapi{refuseProtect, refuseUnprotect};

// Every "_enc" member of `before` stands in `after` byte for byte; returns
// how many there were.
inline int expectSecretsKept(const nlohmann::json& before, const nlohmann::json& after) {
  int secrets = 0;
  for (const auto& [key, value] : before.items()) {
    if (key.size() < 4 || key.compare(key.size() - 4, 4, "_enc") != 0) continue;
    ++secrets;
    EXPECT_EQ(after.value(key, nlohmann::json()), value) << key;
  }
  return secrets;
}

struct Shown {
  int tone = -1;
  std::wstring text;
};

class SettingsPageTest : public kittest::KitWindowTest {
 protected:
  static void SetUpTestSuite() {
    kvtest::use_ui_dispatcher();
    KitWindowTest::SetUpTestSuite();
  }
  void SetUp() override {
    // Wine's schtasks.exe answers every query with "exists": the page asks an
    // honest stand-in whose task table is a file of the test's own, in this
    // process unless the test proves the road through the tool's process.
    schtasksTable_.emplace(L"KELVARON_TEST_SCHTASKS_TABLE", schtasksDir_ / L"tasks.txt");
    kelvaron::AutostartTestHooks hooks;
    if (schtasksProgram_) {
      hooks.schtasks_path = kvtest::exe_dir() + L"\\fake_schtasks.exe";
    } else {
      hooks.schtasks = kvtest::task_table_answers(schtasksDir_ / L"tasks.txt");
    }
    kelvaron::set_autostart_hooks_for_tests(hooks);
    kelvaron::reset_settings_state_for_tests();
    kelvaron::drop_cached_key_rules();
    ui::setTestClock(clock_);
    KitWindowTest::SetUp();
    // The window read the system's setting when it was made, before this
    // test turned animations off; scrolls and switches must not wait on the
    // held clock.
    ui::animationsOff = true;
  }
  void TearDown() override {
    if (page_) page_->closeDialog();
    kvtest::drain_ui(5000);
    host().DismissPopups();
    kvtest::pump();
    host().ReapClosedLayers();
    if (host().toastStack) host().toastStack->toasts.clear();
    root().ClearChildren();
    page_ = nullptr;
    kelvaron::is_system_agent = false;
    kelvaron::set_dpapi_calls_for_tests(nullptr);
    kelvaron::drop_cached_key_rules();
    ui::animationsOff = false;
    kelvaron::set_autostart_hooks_for_tests({});
    KitWindowTest::TearDown();
  }

  // The settings file holds `json` before the page is made.
  void store(const std::string& json) { ASSERT_TRUE(kvtest::write_file(settingsPath(), json)); }
  kelvaron::SettingsPage& open() {
    page_ = Place(std::make_unique<kelvaron::SettingsPage>(), ui::Rect{0, 0, kPageWidth, kPageHeight});
    kvtest::pump();
    return *page_;
  }
  std::wstring settingsPath() const { return profile_ / L"settings.json"; }
  std::string bytes() const { return kvtest::read_file(settingsPath()); }
  FILETIME writeTime() const {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExW(settingsPath().c_str(), GetFileExInfoStandard, &data);
    return data.ftLastWriteTime;
  }
  static kelvaron::Settings stored() { return kelvaron::load_settings(); }

  // Toasts shown since the last call, in order.
  std::vector<Shown> toasts() {
    std::vector<Shown> out;
    if (!host().toastStack) return out;
    for (const ui::Toast& t : host().toastStack->toasts) out.push_back({t.tone, t.text});
    host().toastStack->toasts.clear();
    return out;
  }
  std::wstring onlyToast() {
    const std::vector<Shown> shown = toasts();
    return shown.size() == 1 ? shown[0].text : L"<" + std::to_wstring(shown.size()) + L" toasts>";
  }
  void advance(double ms) {
    clock_ += ms;
    ui::setTestClock(clock_);
  }

  // Whether at least `atLeast` pixels inside the widget are close to the colour.
  bool drawnIn(ui::Widget* w, const ui::Color& color, int atLeast = 4) {
    const kvtest::Pixels px = Shot();
    const ui::Rect r = w->AbsoluteRect();
    const uint32_t want = kvtest::argb(color);
    const float right = std::min(r.right, px.width / window().scale);
    const float bottom = std::min(r.bottom, px.height / window().scale);
    int found = 0;
    for (float y = std::max(r.top, 0.0f); y < bottom; y += 1) {
      for (float x = std::max(r.left, 0.0f); x < right; x += 1) {
        if (kvtest::rgb_distance(At(px, x, y), want) <= 40) ++found;
      }
    }
    return found >= atLeast;
  }
  // The settings rows of one tab, in order.
  std::vector<kelvaron::SettingRow*> rowsOfTab(int tab) {
    std::vector<kelvaron::SettingRow*> out;
    for (kelvaron::SettingRow* row : page_->rows) {
      if (page_->scrolls[static_cast<size_t>(tab)]->Contains(row)) out.push_back(row);
    }
    return out;
  }
  void showTab(int index) {
    page_->selectTab(index);
    host().layoutDirty = true;
    host().UpdateLayout();
    kvtest::pump();
  }
  // The widget scrolled into view and clicked in its middle.
  void click(ui::Widget* w) {
    // Laid out first: a widget shown since the last layout has no place yet.
    host().layoutDirty = true;
    host().UpdateLayout();
    host().RevealWidget(w);
    host().layoutDirty = true;
    host().UpdateLayout();
    kvtest::pump();
    const ui::Rect r = w->AbsoluteRect();
    const POINT p = Screen((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    kvtest::click(p.x, p.y);
    kvtest::pump();
  }
  // Opens the combo box by a click and picks the item by keys.
  void choose(ui::ComboBox* combo, int item) {
    click(combo);
    ASSERT_TRUE(kvtest::pump_until([&] { return combo->popup != nullptr; }, 5000));
    kvtest::tap(VK_HOME);
    for (int i = 0; i < item; ++i) kvtest::tap(VK_DOWN);
    kvtest::tap(VK_RETURN);
    ASSERT_TRUE(kvtest::pump_until([&] { return combo->popup == nullptr; }, 5000));
    kvtest::pump();
  }
  // Clicks into the field, empties it and types the text, then Enter when asked.
  void type(kelvaron::TextField* field, const std::wstring& text, bool enter) {
    click(field->textBox);
    field->textBox->SetText(L"");
    kvtest::type_units(text);
    if (enter) kvtest::tap(VK_RETURN);
    kvtest::pump();
  }
  kvtest::TempDir schtasksDir_;
  std::optional<kvtest::EnvOverride> schtasksTable_;
  // Set before SetUp: the stand-in runs as its own process.
  bool schtasksProgram_ = false;
  kvtest::ProfileScope profile_;
  kvtest::PrefRootScope prefs_;
  kvtest::AnimationsOff animationsOff_;
  double clock_ = 100000;
  kelvaron::SettingsPage* page_ = nullptr;
};

}  // namespace settingstest
