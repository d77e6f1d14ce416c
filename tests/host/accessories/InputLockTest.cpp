// The input lock under Xvfb: xdotool's XTEST events are the local user's
// keyboard and mouse, SendInput is the controller's injected input. A window
// of this process records what arrives.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "host/accessories/HostAccessories.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"

namespace kvtest {
namespace {

using kelvaron::HostAccessories;

struct Recorded {
  std::vector<WPARAM> keys;
  int clicks = 0;
};
Recorded* g_recorded = nullptr;

LRESULT CALLBACK record_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (g_recorded) {
    if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN) g_recorded->keys.push_back(wparam);
    if (message == WM_LBUTTONDOWN) ++g_recorded->clicks;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool has_key(const Recorded& r, WPARAM vk) {
  for (WPARAM k : r.keys) {
    if (k == vk) return true;
  }
  return false;
}

void inject_key(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &in, sizeof(in));
}

void inject_tap(WORD vk) {
  inject_key(vk, false);
  inject_key(vk, true);
}

void inject_click(int x, int y) {
  INPUT in[3] = {};
  for (INPUT& i : in) i.type = INPUT_MOUSE;
  in[0].mi.dx = x * 65535 / (GetSystemMetrics(SM_CXSCREEN) - 1);
  in[0].mi.dy = y * 65535 / (GetSystemMetrics(SM_CYSCREEN) - 1);
  in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(3, in, sizeof(INPUT));
}

class InputLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_ui_dispatcher();
    g_recorded = &recorded_;
    WNDCLASSW wc{};
    wc.lpfnWndProc = record_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KelvaronLockRecorder";
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, L"recorder", WS_POPUP | WS_VISIBLE, 300, 300, 400, 300, nullptr,
                              nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
    // Local keys arrive while unlocked. On a loaded machine Wine has been
    // seen to hand the first key after a focus change elsewhere; the window
    // is brought to the front again then, as a person would click it.
    bool arrived = false;
    for (int attempt = 0; attempt < 3 && !arrived; ++attempt) {
      ASSERT_TRUE(xdotool(L"mousemove 500 450"));
      SetForegroundWindow(window_);
      SetFocus(window_);
      ASSERT_TRUE(x_focus(window_));
      ASSERT_TRUE(xdotool(L"key q"));
      arrived = pump_ui_until([&] { return has_key(recorded_, 'Q'); }, 7000);
    }
    ASSERT_TRUE(arrived) << "the recorder gets no local keys; foreground is the window: "
                         << (GetForegroundWindow() == window_);
    recorded_ = {};
  }
  void TearDown() override {
    accessories_.reset();
    g_recorded = nullptr;
    if (window_) DestroyWindow(window_);
  }

  // Sends an injected sentinel key and pumps until it has arrived, so every
  // local event sent before it has been handled (or swallowed) by then.
  bool settle(WORD sentinel = VK_F8) {
    inject_tap(sentinel);
    return pump_ui_until([&] { return has_key(recorded_, sentinel); }, 20000);
  }

  Recorded recorded_;
  HWND window_ = nullptr;
  std::unique_ptr<HostAccessories> accessories_ = std::make_unique<HostAccessories>();
};

TEST_F(InputLockTest, SwallowsLocalInputAndLetsTheControllersThrough) {
  accessories_->setInputLock(true);
  ASSERT_TRUE(accessories_->lockEngaged());
  ASSERT_TRUE(xdotool(L"key x"));
  ASSERT_TRUE(xdotool(L"click 1"));
  ASSERT_TRUE(settle());
  EXPECT_FALSE(has_key(recorded_, 'X'));
  EXPECT_EQ(recorded_.clicks, 0);
  inject_click(500, 450);
  EXPECT_TRUE(pump_ui_until([&] { return recorded_.clicks == 1; }, 20000));

  accessories_->setInputLock(false);
  EXPECT_FALSE(accessories_->lockEngaged());
  ASSERT_TRUE(xdotool(L"key y"));
  EXPECT_TRUE(pump_ui_until([&] { return has_key(recorded_, 'Y'); }, 20000));
}

TEST_F(InputLockTest, OnlyTheLocalThreeModifierHotkeyReleases) {
  accessories_->setInputLock(true);
  ASSERT_TRUE(accessories_->lockEngaged());
  // Two modifiers do nothing.
  ASSERT_TRUE(xdotool(L"key ctrl+alt+u"));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(accessories_->lockEngaged());
  // The controller's own injected Ctrl+Alt+Shift+U passes and releases nothing.
  inject_key(VK_CONTROL, false);
  inject_key(VK_MENU, false);
  inject_key(VK_SHIFT, false);
  inject_tap('U');
  inject_key(VK_SHIFT, true);
  inject_key(VK_MENU, true);
  inject_key(VK_CONTROL, true);
  ASSERT_TRUE(pump_ui_until([&] { return has_key(recorded_, 'U'); }, 20000));
  ASSERT_TRUE(settle(VK_F9));
  EXPECT_TRUE(accessories_->lockEngaged());

  // The local hotkey releases the lock.
  ASSERT_TRUE(xdotool(L"key ctrl+alt+shift+u"));
  ASSERT_TRUE(pump_ui_until([&] { return !accessories_->lockEngaged(); }, 20000));
  recorded_ = {};
  ASSERT_TRUE(xdotool(L"key z"));
  EXPECT_TRUE(pump_ui_until([&] { return has_key(recorded_, 'Z'); }, 20000));

  // A new request from the controller locks again.
  accessories_->setInputLock(true);
  EXPECT_TRUE(accessories_->lockEngaged());
}

TEST_F(InputLockTest, DestroyingTheAccessoriesGivesInputBack) {
  accessories_->setInputLock(true);
  ASSERT_TRUE(accessories_->lockEngaged());
  accessories_.reset();
  EXPECT_FALSE(kelvaron::InputLock::active());
  ASSERT_TRUE(xdotool(L"key w"));
  EXPECT_TRUE(pump_ui_until([&] { return has_key(recorded_, 'W'); }, 20000));
}

}  // namespace
}  // namespace kvtest
