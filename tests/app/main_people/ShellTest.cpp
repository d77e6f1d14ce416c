// The main window towards the desktop: closing to the tray icon, the icon
// coming back with a new taskbar, the appearance applied once, and quitting
// that leaves nobody here locked out or behind the privacy screen.
#include <gtest/gtest.h>

#include <shellapi.h>
#include <windows.h>

#include <string>

#include "PeopleTesting.h"
#include "app/shell/Prefs.h"
#include "app/shell/Tray.h"
#include "host/accessories/HostAccessories.h"
#include "host/privacy/PrivacyScreen.h"
#include "ui/draw/Theme.h"

namespace {

using kvtest::PeopleTest;

TEST_F(PeopleTest, ClosingWithTheTrayActionHidesAndTheIconComesBackWithANewTaskbar) {
  ASSERT_NE(w().tray(), nullptr);
  if (!w().tray()->icon_added) GTEST_SKIP() << "this desktop has no notification area for the icon";
  kelvaron::pref_set_text("window/close_action", L"tray");
  PostMessageW(w().hwnd, WM_CLOSE, 0, 0);
  ASSERT_TRUE(logged("main window: closed to the tray"));
  kvtest::pump_ui_until([&] { return !IsWindowVisible(w().hwnd); }, 10000);
  EXPECT_FALSE(IsWindowVisible(w().hwnd));
  EXPECT_FALSE(w().quitting());
  std::wstring hint;
  ASSERT_TRUE(kelvaron::pref_get("window/tray_hint_shown", &hint));
  EXPECT_EQ(hint, L"true");

  // A restarted taskbar lost the icon: "TaskbarCreated" adds it again.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = w().tray()->window;
  data.uID = kelvaron::kTrayIconId;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  PostMessageW(w().tray()->window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  kvtest::pump_for(300);
  EXPECT_TRUE(w().tray()->icon_added);
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data)) << "the icon is there again";
}

// Stored corners that no monitor holds, however long their numbers, restore nothing.
TEST_F(PeopleTest, PositionsOffEveryMonitorAreIgnored) {
  RECT before{};
  GetWindowRect(w().hwnd, &before);
  const std::wstring huge(1 << 20, L'7');
  for (const std::wstring& stored : {std::wstring(L"999999999999999999999999999999,5"),
                                     std::wstring(L"5,-999999999999999999999999999999"), huge + L"," + huge,
                                     std::wstring(L"no comma")}) {
    kelvaron::pref_set_text("window/position", stored);
    EXPECT_FALSE(w().restoreWindowPosition()) << stored.size();
  }
  RECT after{};
  GetWindowRect(w().hwnd, &after);
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.top, before.top);
}

TEST_F(PeopleTest, TheSameAppearanceTwiceIsAppliedOnce) {
  const bool light = kelvaron::light_theme != 0;
  w().applyTheme(!light);
  w().applyTheme(!light);
  EXPECT_EQ(log.count("appearance: now"), 1u);
  w().applyTheme(light);
  EXPECT_EQ(log.count("appearance: now"), 2u);
}

// The privacy screen shows through a system that lets it exclude itself from
// capture (Wine cannot); the input lock's hooks are the real ones.
class QuitTest : public PeopleTest {
 protected:
  void beforeOpen() override {
    kelvaron::set_host_accessory_parts_for_tests([] {
      kelvaron::AccessoryParts parts;
      parts.privacy.monitors = [] { return std::vector<RECT>{RECT{0, 0, 640, 480}}; };
      parts.privacy.exclude_from_capture = [](HWND) { return true; };
      return parts;
    });
  }
  void TearDown() override {
    PeopleTest::TearDown();
    kelvaron::set_host_accessory_parts_for_tests(nullptr);
  }
};

std::vector<WPARAM>* g_keys = nullptr;

LRESULT CALLBACK key_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_KEYDOWN && g_keys) g_keys->push_back(wparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

TEST_F(QuitTest, QuittingReleasesTheInputLockAndClosesThePrivacyScreen) {
  std::vector<WPARAM> keys;
  g_keys = &keys;
  WNDCLASSW wc{};
  wc.lpfnWndProc = key_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KvPeopleKeys";
  RegisterClassW(&wc);
  HWND target = CreateWindowExW(0, wc.lpszClassName, L"keys", WS_POPUP | WS_VISIBLE, 700, 500, 300, 200, nullptr,
                                nullptr, wc.hInstance, nullptr);
  ASSERT_NE(target, nullptr);

  kelvaron::HostAccessories& accessories = *w().hostSide().accessories();
  accessories.setInputLock(true);
  accessories.setPrivacy(true);
  ASSERT_TRUE(accessories.privacyOn());
  ASSERT_TRUE(accessories.privacy().isOpen());
  ASSERT_TRUE(accessories.lockEngaged());
  ASSERT_NE(FindWindowW(kelvaron::kPrivacyClassName, nullptr), nullptr);

  // Nobody is connected: the tray's quit quits at once.
  w().trayQuit(false);
  EXPECT_TRUE(w().quitting());
  EXPECT_FALSE(accessories.privacy().isOpen());
  EXPECT_EQ(FindWindowW(kelvaron::kPrivacyClassName, nullptr), nullptr);
  EXPECT_FALSE(accessories.lockEngaged());

  // A physical key reaches another window. No window manager: X focus follows the pointer.
  ASSERT_TRUE(kvtest::xdotool(L"mousemove 850 600"));
  SetForegroundWindow(target);
  SetFocus(target);
  ASSERT_TRUE(kvtest::xdotool(L"key k"));
  const bool arrived = kvtest::pump_ui_until(
      [&] { return std::find(keys.begin(), keys.end(), static_cast<WPARAM>('K')) != keys.end(); }, 20000);
  EXPECT_TRUE(arrived);
  g_keys = nullptr;
  DestroyWindow(target);
}

}  // namespace
