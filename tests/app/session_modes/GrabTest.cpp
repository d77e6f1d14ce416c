// The session window's keyboard grab with physical keys (xdotool through
// XTEST; the grab passes injected keys on), its hot keys and the cursor
// confinement, on live sessions whose hosts record the keys they get.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app/session_modes/ModesTesting.h"
#include "core/base/Text.h"
#include "core/store/KeyRules.h"
#include "core/store/Settings.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"

using namespace kelvaron;
using modestest::KeyMessage;

namespace {

std::wstring w(const char* utf8) { return utf8_to_wide(utf8); }

// The X pointer over the window's client point, so that X gives it the keys.
bool pointer_over(const RemoteWindow& window, int dx = 0) {
  RECT r{};
  GetWindowRect(window.hwnd, &r);
  return kvtest::xdotool(L"mousemove " + std::to_wstring((r.left + r.right) / 2 + dx) + L" " +
                         std::to_wstring((r.top + r.bottom) / 2));
}

// The window at the pointer and the process it belongs to, for failure messages.
std::string under_pointer() {
  POINT p{};
  GetCursorPos(&p);
  HWND hwnd = WindowFromPoint(p);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  std::ostringstream out;
  out << hwnd << " at " << p.x << "," << p.y << (pid == GetCurrentProcessId() ? " (this program)" : " (another program)");
  return out.str();
}

// The foreground, the focus, the pointer's window and the window's grab, for
// failure messages of a key that did not arrive.
std::string desk(const RemoteWindow& window) {
  const HWND front = GetForegroundWindow();
  wchar_t title[64] = L"";
  GetWindowTextW(front, title, 64);
  DWORD pid = 0;
  GetWindowThreadProcessId(front, &pid);
  std::ostringstream out;
  out << "foreground " << front << " \"" << wide_to_utf8(title) << "\""
      << (pid == GetCurrentProcessId() ? " (this program)" : " (another program)") << ", session window "
      << window.hwnd << ", focus " << GetFocus() << ", grab running " << window.keyGrab.running() << " current "
      << window.keyGrab.current() << " suspended " << window.keyGrab.suspended() << ", under the pointer "
      << under_pointer();
  return out.str();
}

// The cursor's clip and the window's rectangle, for the failure message of a
// confinement that did not hold.
std::string clip_and_window(const RemoteWindow& window) {
  RECT clip{};
  RECT rect{};
  GetClipCursor(&clip);
  GetWindowRect(window.hwnd, &rect);
  std::ostringstream out;
  out << "clip " << clip.left << "," << clip.top << " " << clip.right - clip.left << "x" << clip.bottom - clip.top
      << ", window " << rect.left << "," << rect.top << " " << rect.right - rect.left << "x" << rect.bottom - rect.top
      << ", " << desk(window);
  return out.str();
}

void use_key_rules(const std::string& ignore) {
  Settings settings = load_settings();
  settings.hotkeys = "";
  settings.key_ignore = ignore;
  settings.key_map = "";
  save_settings(settings);
  drop_cached_key_rules();
}

// The note shows or waits its turn.
bool noted(const SessionPane* pane, const char* text) {
  const std::wstring wanted = w(text);
  return pane->note.text == wanted ||
         std::any_of(pane->noteQueue.begin(), pane->noteQueue.end(), [&](const PaneNote& n) { return n.text == wanted; });
}

bool has_key(const std::vector<KeyMessage>& keys, uint32_t key) {
  return std::any_of(keys.begin(), keys.end(), [key](const KeyMessage& k) { return k.key == key; });
}

constexpr size_t kNone = static_cast<size_t>(-1);

// The first message of `key` pressed (or released) from `from` on; kNone when none came.
size_t index_of(const std::vector<KeyMessage>& keys, uint32_t key, bool down, size_t from) {
  for (size_t i = from; i < keys.size(); ++i)
    if (keys[i].key == key && keys[i].down == down) return i;
  return kNone;
}

// The messages with the presses of a key already down dropped: what a key
// held past the repeat delay adds.
std::vector<KeyMessage> without_repeats(const std::vector<KeyMessage>& keys) {
  std::vector<KeyMessage> out;
  std::vector<uint32_t> held;
  for (const KeyMessage& k : keys) {
    const auto at = std::find(held.begin(), held.end(), k.key);
    if (k.down && at != held.end()) continue;
    if (k.down) held.push_back(k.key);
    if (!k.down && at != held.end()) held.erase(at);
    out.push_back(k);
  }
  return out;
}

// A plain window of this test that records the key presses it gets.
std::vector<uint32_t> g_local_keys;
LRESULT CALLBACK local_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN) g_local_keys.push_back(static_cast<uint32_t>(wp));
  return DefWindowProcW(hwnd, msg, wp, lp);
}
struct LocalWindow {
  HWND hwnd = nullptr;
  LocalWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = local_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KvModesLocal";
    RegisterClassW(&wc);
    hwnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"local", WS_POPUP | WS_VISIBLE, 20, 20, 200, 120,
                           nullptr, nullptr, wc.hInstance, nullptr);
  }
  ~LocalWindow() { DestroyWindow(hwnd); }
};

class Grab : public ::testing::Test {
 protected:
  void SetUp() override {
    use_key_rules("");
    ASSERT_TRUE(rig.ok);
  }
  void TearDown() override { set_key_grab_hook_fails_for_tests(false); }

  modestest::ModesRig rig;
  RemoteWindow& window = rig.window;
};

TEST_F(Grab, WindowsKeysReachTheHostOnlyWhileTheWindowIsInFront) {
  modestest::Live* s = rig.add();
  ASSERT_TRUE(s);
  ASSERT_TRUE(pointer_over(window));
  ASSERT_TRUE(rig.toFront(window)) << desk(window);
  ASSERT_TRUE(window.keyGrab.running());
  EXPECT_FALSE(window.keyGrab.suspended());
  EXPECT_FALSE(s->pane->view->keyForwarding);

  const size_t base = s->keys().size();
  // X with the marker key after them: what the grab and the view sent of
  // super+d reached the host before the marker's press.
  ASSERT_TRUE(kvtest::xdotool(L"key super+d key x"));
  size_t marker = 0;
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return (marker = index_of(s->keys(), 'X', false, base)) != kNone; }));
  // Each key once: the grab sent it and the view, whose forwarding is off, did
  // not. (A press held long on a loaded machine repeats, as a held key does.)
  const std::vector<KeyMessage> keys = s->keys();
  const std::vector<KeyMessage> sent = without_repeats({keys.begin() + static_cast<long>(base),
                                                        keys.begin() + static_cast<long>(marker)});
  EXPECT_EQ(sent, (std::vector<KeyMessage>{{0x5B, true}, {0x44, true}, {0x5B, false}, {0x44, false}, {'X', true}}));

  // Another window in front: the keys stay here.
  LocalWindow local;
  ASSERT_TRUE(local.hwnd);
  ASSERT_TRUE(kvtest::xdotool(L"mousemove 120 80"));
  SetForegroundWindow(local.hwnd);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return GetForegroundWindow() == local.hwnd; }));
  ASSERT_TRUE(kvtest::x_focus(local.hwnd));
  g_local_keys.clear();
  ASSERT_TRUE(kvtest::xdotool(L"key a"));
  ASSERT_TRUE(kvtest::pump_ui_until([] { return !g_local_keys.empty(); }))
      << "foreground " << GetForegroundWindow() << " focus " << GetFocus() << " local " << local.hwnd << " session window "
      << window.hwnd << ", keys the host got since " << s->keys().size() - base << ", grab suspended "
      << window.keyGrab.suspended() << ", under the pointer " << under_pointer();
  // The grab sees a key before the window does, and its thread hands what
  // it takes to the engine before it ends: had it taken this one, the engine
  // had it before this marker, sent from here once that thread has ended.
  window.stopKeyGrab();
  s->engine.send_key(VK_F24, true, 0, 0);
  s->engine.send_key(VK_F24, false, 0, 0);
  size_t after = 0;
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return (after = index_of(s->keys(), VK_F24, true, marker)) != kNone; }));
  const std::vector<KeyMessage> later = s->keys();
  EXPECT_FALSE(has_key({later.begin() + static_cast<long>(marker), later.begin() + static_cast<long>(after)}, 'A'));
}

TEST_F(Grab, SuspendedWhileTheActiveTabConnectsAndResumedAtItsPicture) {
  modestest::Live* first = rig.add();
  ASSERT_TRUE(first);
  ASSERT_TRUE(pointer_over(window));
  ASSERT_TRUE(rig.toFront(window)) << desk(window);
  kvtest::LogCapture log;
  modestest::Live* second = rig.add(false);
  ASSERT_TRUE(second);
  ASSERT_EQ(window.active, second->pane);
  ASSERT_TRUE(kvtest::pump_ui_until_logged(log, "key grab: suspended (session not ready)")) << desk(window);
  EXPECT_TRUE(window.keyGrab.suspended());
  // Typing goes to this computer while the page shows: the x typed then is
  // looked for once the one typed after the picture came, down the same
  // road, has arrived.
  ASSERT_TRUE(kvtest::xdotool(L"key x"));
  kvtest::pump_for(300);

  rig.sendPicture(*second);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return log.count("key grab: resumed") > 0; })) << desk(window);
  EXPECT_FALSE(window.keyGrab.suspended());
  ASSERT_TRUE(kvtest::xdotool(L"key x"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return has_key(second->keys(), 'X'); })) << desk(window);
  const std::vector<KeyMessage> typed = second->keys();
  EXPECT_EQ(std::count_if(typed.begin(), typed.end(), [](const KeyMessage& k) { return k.key == 'X' && k.down; }), 1)
      << "the x typed while the page showed reached the host";
  EXPECT_FALSE(has_key(first->keys(), 'X'));
  EXPECT_EQ(log.count("key grab: suspended (session not ready)"), 1u);
  EXPECT_EQ(log.count("key grab: resumed"), 1u);
}

TEST_F(Grab, IgnoredCombosStayLocalAndAHeldHotKeyRunsOnce) {
  use_key_rules("Ctrl+Alt+Left");
  modestest::Live* s = rig.add();
  ASSERT_TRUE(s);
  ASSERT_TRUE(pointer_over(window));
  ASSERT_TRUE(rig.toFront(window)) << desk(window);
  kvtest::LogCapture log;

  // The combo stays here: a z typed after it, down the same road, comes
  // alone.
  ASSERT_TRUE(kvtest::xdotool(L"key ctrl+alt+Left z"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return has_key(s->keys(), 'Z'); })) << desk(window);
  EXPECT_FALSE(has_key(s->keys(), VK_LEFT));

  // The confine key held for a while, then let go.
  const size_t before = s->keys().size();
  ASSERT_TRUE(kvtest::xdotool(L"keydown ctrl+alt+shift+m sleep 0.6 keyup ctrl+alt+shift+m"));
  ASSERT_TRUE(kvtest::pump_ui_until_logged(log, "cursor confine: applied")) << desk(window);
  kvtest::pump_for(300);
  EXPECT_EQ(log.count("cursor confine: applied"), 1u);
  EXPECT_TRUE(window.confineWanted);
  const std::vector<KeyMessage> keys = s->keys();
  EXPECT_FALSE(std::any_of(keys.begin() + static_cast<long>(before), keys.end(),
                           [](const KeyMessage& k) { return k.key == 'M'; }))
      << "neither the press nor the release of the hot key reaches the host";
  EXPECT_TRUE(noted(s->pane, "鼠标已限制在窗口内，按 Ctrl+Alt+Shift+M 解除"));
  RECT clip{};
  RECT rect{};
  GetClipCursor(&clip);
  GetWindowRect(window.hwnd, &rect);
  EXPECT_TRUE(EqualRect(&clip, &rect)) << clip_and_window(window)
                                       << (log.count("cursor confine: released") ? ", released" : ", never released");
  window.toggleConfine(false, true);
}

TEST_F(Grab, ToggleNotesAndAHookThatCannotBeInstalled) {
  modestest::Live* s = rig.add();
  ASSERT_TRUE(s);
  ASSERT_TRUE(rig.toFront(window)) << desk(window);
  ASSERT_TRUE(window.keyGrab.running());
  window.runHotkey(kActionKeyGrab);
  EXPECT_FALSE(window.keyGrab.running());
  EXPECT_TRUE(noted(s->pane, "键盘捕获已关闭"));
  EXPECT_TRUE(s->pane->view->keyForwarding);
  window.runHotkey(kActionKeyGrab);
  EXPECT_TRUE(window.keyGrab.running());
  EXPECT_TRUE(noted(s->pane, "键盘捕获已开启，按 Ctrl+Alt+Shift+K 关闭"));

  kvtest::LogCapture log;
  set_key_grab_hook_fails_for_tests(true);
  window.toggleKeyGrab();
  window.toggleKeyGrab();
  EXPECT_FALSE(window.keyGrab.running());
  EXPECT_FALSE(window.grabWanted);
  EXPECT_TRUE(noted(s->pane, "键盘捕获开启失败"));
  EXPECT_TRUE(kvtest::pump_ui_until_logged(log,
      "key grab: the keyboard hook could not be installed, falling back to window key forwarding"));
  // The view forwards the keys itself again.
  ASSERT_TRUE(s->pane->view->keyForwarding);
  SetFocus(s->pane->view->window);
  kvtest::tap('Q');
  EXPECT_TRUE(kvtest::pump_ui_until([&] { return has_key(s->keys(), 'Q'); }));
}

TEST_F(Grab, ActivatingTheWindowWhoseGrabStartedFirstGivesItTheKeys) {
  modestest::Live* a = rig.add();
  ASSERT_TRUE(a);
  ASSERT_TRUE(rig.detachedWindow());
  RemoteWindow& other = *rig.second;
  modestest::Live* b = rig.add(true, &other);
  ASSERT_TRUE(b);
  // Side by side: the first window on the left, the second on the right.
  SetWindowPos(window.hwnd, nullptr, 0, 100, 900, 700, SWP_NOZORDER | SWP_NOACTIVATE);
  SetWindowPos(other.hwnd, nullptr, 1000, 100, 900, 700, SWP_NOZORDER | SWP_NOACTIVATE);
  ASSERT_TRUE(rig.toFront(other)) << desk(other);
  ASSERT_TRUE(other.keyGrab.current());
  ASSERT_TRUE(window.keyGrab.running());

  ASSERT_TRUE(pointer_over(window));
  ASSERT_TRUE(rig.toFront(window)) << desk(window);
  EXPECT_TRUE(window.keyGrab.current());
  ASSERT_TRUE(kvtest::xdotool(L"key z"));
  EXPECT_TRUE(kvtest::pump_ui_until([&] { return has_key(a->keys(), 'Z'); }))
      << desk(window) << "; the other window's grab current " << other.keyGrab.current() << ", its keys had Z "
      << has_key(b->keys(), 'Z');
  EXPECT_FALSE(has_key(b->keys(), 'Z'));
}

TEST_F(Grab, TabKeysWrapAndAPageTakesOnlyTheWindowKeys) {
  modestest::Live* one = rig.add();
  ASSERT_TRUE(one);
  window.runHotkey(kActionNextTab);
  EXPECT_EQ(window.active, one->pane) << "one tab: nothing to switch to";
  modestest::Live* two = rig.add();
  modestest::Live* three = rig.add();
  ASSERT_TRUE(two && three);
  ASSERT_EQ(window.active, three->pane);
  window.runHotkey(kActionNextTab);
  EXPECT_EQ(window.active, one->pane);
  window.runHotkey(kActionPrevTab);
  EXPECT_EQ(window.active, three->pane);
  window.runHotkey(0);
  window.runHotkey(9);
  EXPECT_EQ(window.active, three->pane);

  // A tab that shows a page: the window itself has the keys.
  modestest::Live* page = rig.add(false);
  ASSERT_TRUE(page);
  ASSERT_TRUE(pointer_over(window));
  ASSERT_TRUE(rig.toFront(window)) << desk(window);
  ASSERT_NE(page->pane->stage, kStagePicture);
  SetFocus(window.hwnd);
  kvtest::HeldKeys held(L"ctrl+alt", {VK_CONTROL, VK_MENU});
  ASSERT_TRUE(held.ok);
  // The full-screen key is the page's own outside full screen, the window's in it.
  EXPECT_FALSE(window.handleWindowKey('F', 0));
  window.fullscreen = true;
  EXPECT_TRUE(window.handleWindowKey('F', 0));
  window.fullscreen = false;
  kvtest::tap(VK_NEXT);
  EXPECT_TRUE(kvtest::pump_ui_until([&] { return window.active == one->pane; }));
}

}  // namespace
