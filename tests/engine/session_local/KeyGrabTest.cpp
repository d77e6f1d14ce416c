// The keyboard grab with physical keys: xdotool types through XTEST, so the
// hook sees them as real keys, while the grab's own replays are injected.
// No window manager runs under Xvfb: X focus follows the pointer, so the
// pointer is moved over the session window first.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/Text.h"
#include "engine/session/KeyGrab.h"
#include "support/LinkTestSupport.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

struct KeyEvent {
  uint32_t key;
  bool down;
  bool operator==(const KeyEvent& o) const { return key == o.key && down == o.down; }
};

std::vector<uint32_t> g_window_keys;  // WM_KEYDOWN / WM_SYSKEYDOWN the window saw (UI thread)

LRESULT CALLBACK record_keys(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN) g_window_keys.push_back(static_cast<uint32_t>(wp));
  return DefWindowProcW(hwnd, msg, wp, lp);
}

struct KeyWindow {
  HWND hwnd = nullptr;
  KeyWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = record_keys;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KeyGrabTestWindow";
    RegisterClassW(&wc);
    hwnd = CreateWindowExW(0, wc.lpszClassName, L"session", WS_POPUP | WS_VISIBLE, 1400, 700, 400, 300, nullptr,
                           nullptr, wc.hInstance, nullptr);
    SetForegroundWindow(hwnd);
  }
  ~KeyWindow() { DestroyWindow(hwnd); }
};

// The Linux program through Wine's start, which runs Unix programs.
bool xdotool(const std::string& args) {
  const auto code = kvtest::run_process(L"start.exe /wait /unix /usr/bin/xdotool " + utf8_to_wide(args), 20000);
  return code.has_value() && *code == 0;
}

void pump_for(int ms) {
  const DWORD until = GetTickCount() + ms;
  MSG msg;
  while (GetTickCount() < until) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(5);
  }
}

// X events reach Wine only while the window's thread reads its messages.
bool pump_until(const std::function<bool()>& done, int timeout_ms = 15000) {
  const DWORD until = GetTickCount() + timeout_ms;
  while (GetTickCount() < until) {
    if (done()) return true;
    pump_for(10);
  }
  return done();
}

// The keys go to the grab only while its window is in front; X focus follows
// the pointer, which may take a moment to reach Wine on a loaded machine.
bool take_foreground(HWND hwnd) {
  const bool front = pump_until([&] {
    if (GetForegroundWindow() != hwnd) SetForegroundWindow(hwnd);
    return GetForegroundWindow() == hwnd;
  }, 5000);
  pump_for(200);
  return front && GetForegroundWindow() == hwnd;
}

std::string describe(const std::vector<KeyEvent>& keys) {
  std::string out;
  for (const KeyEvent& k : keys) out += (out.empty() ? "" : " ") + std::to_string(k.key) + (k.down ? "v" : "^");
  return out.empty() ? "nothing" : out;
}

struct Recorder {
  std::mutex mutex;
  std::vector<KeyEvent> keys;
  KeyGrab::KeyFn fn() {
    return [this](uint32_t key, bool down, bool, uint32_t) {
      std::lock_guard<std::mutex> lock(mutex);
      keys.push_back({key, down});
    };
  }
  std::vector<KeyEvent> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return keys;
  }
};

TEST(KeyGrab, WindowsKeysGoToTheHostAndNoLocalWindow) {
  KeyWindow window;
  ASSERT_TRUE(window.hwnd);
  ASSERT_TRUE(xdotool("mousemove 1600 850"));
  ASSERT_TRUE(take_foreground(window.hwnd));
  Recorder host;
  KeyGrab grab;
  ASSERT_TRUE(grab.start(window.hwnd, host.fn(), nullptr));
  g_window_keys.clear();
  ASSERT_TRUE(xdotool("key super+d"));
  ASSERT_TRUE(pump_until([&] { return host.take().size() >= 4; }))
      << "foreground is the window: " << (GetForegroundWindow() == window.hwnd) << ", keys the window saw: "
      << g_window_keys.size();
  pump_for(200);
  // Both downs in order, then both ups (xdotool releases in its own order).
  std::vector<KeyEvent> keys = host.take();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], (KeyEvent{0x5B, true}));
  EXPECT_EQ(keys[1], (KeyEvent{0x44, true}));
  EXPECT_NE(std::find(keys.begin() + 2, keys.end(), KeyEvent{0x5B, false}), keys.end());
  EXPECT_NE(std::find(keys.begin() + 2, keys.end(), KeyEvent{0x44, false}), keys.end());
  EXPECT_TRUE(g_window_keys.empty());
  grab.stop();
  EXPECT_FALSE(grab.running());
}

TEST(KeyGrab, ALocalShortcutTidiesTheHostAndReplaysHere) {
  KeyWindow window;
  ASSERT_TRUE(window.hwnd);
  ASSERT_TRUE(xdotool("mousemove 1600 850"));
  ASSERT_TRUE(take_foreground(window.hwnd));
  Recorder host;
  KeyGrab grab;
  grab.is_local_shortcut = [](uint32_t key, uint32_t modifiers) {
    return key == VK_LEFT && (modifiers & (kGrabCtrl | kGrabAlt)) == (kGrabCtrl | kGrabAlt);
  };
  ASSERT_TRUE(grab.start(window.hwnd, host.fn(), nullptr));
  g_window_keys.clear();
  ASSERT_TRUE(xdotool("key ctrl+alt+Left"));
  // The modifiers' own downs and ups reach the host, the arrow never does;
  // before the replay the host gets the tidy key and the release of every
  // modifier still down at that moment (the real releases may come first).
  auto is_modifier_up = [](const KeyEvent& k) {
    return !k.down && (k.key == VK_LCONTROL || k.key == VK_LMENU);
  };
  ASSERT_TRUE(pump_until([&] {
    const auto keys = host.take();
    return keys.size() >= 6 && std::count_if(keys.begin(), keys.end(), is_modifier_up) >= 2;
  })) << "the host got " << describe(host.take()) << "; keys the window saw: " << g_window_keys.size()
     << ", foreground is the window: " << (GetForegroundWindow() == window.hwnd);
  pump_for(300);
  const std::vector<KeyEvent> keys = host.take();
  ASSERT_GE(keys.size(), 6u);
  const std::vector<KeyEvent> head(keys.begin(), keys.begin() + 4);
  const std::vector<KeyEvent> expected_head = {
      {VK_LCONTROL, true}, {VK_LMENU, true}, {kGrabTidyKey, true}, {kGrabTidyKey, false}};
  EXPECT_EQ(head, expected_head);
  for (size_t i = 4; i < keys.size(); ++i) EXPECT_TRUE(is_modifier_up(keys[i])) << i;
  EXPECT_EQ(std::count(keys.begin(), keys.end(), KeyEvent{VK_LCONTROL, false}) >= 1, true);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), KeyEvent{VK_LMENU, false}) >= 1, true);
  // The replay reached this computer's window.
  EXPECT_NE(std::find(g_window_keys.begin(), g_window_keys.end(), static_cast<uint32_t>(VK_LEFT)),
            g_window_keys.end());
}

}  // namespace
