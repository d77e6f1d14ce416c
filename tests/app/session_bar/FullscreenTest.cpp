// Full screen and the float bar: covering the monitor and leaving it, the
// bar's reveal at the top edge and its hide, the refit after a move, the
// ended page, and the float bar's session switch and relayout.
#include <gtest/gtest.h>

#include <string>

#include "app/session/BarTools.h"
#include "app/session/FloatBar.h"
#include "app/session/SessionPane.h"
#include "app/session_bar/BarTesting.h"
#include "app/session_window/WindowTesting.h"
#include "core/base/Text.h"
#include "core/signal/UiTimer.h"
#include "core/store/KeyRules.h"
#include "engine/session/EndTexts.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/widget/Host.h"

using namespace kelvaron;

namespace {

using bartest::w;

RECT rect_of(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return r;
}

// Pumps while it waits: the lines come from timers and posted tasks.
bool logged(const kvtest::LogCapture& log, const std::string& line, size_t times = 1) {
  return kvtest::pump_ui_until_logged(log, line, times);
}

bool move_pointer(int x, int y) { return kvtest::xdotool(L"mousemove " + std::to_wstring(x) + L" " + std::to_wstring(y)); }

int screen_width() { return GetSystemMetrics(SM_CXSCREEN); }
int screen_height() { return GetSystemMetrics(SM_CYSCREEN); }

// A window showing one session's picture, in front.
struct Shown {
  Shown() {
    if (!rig.ok) return;
    pane = rig.quiet(L"111111111", L"A");
    if (!pane) return;
    wintest::show_picture(*rig.engines[0]);
    ok = kvtest::pump_ui_until([&] { return rig.window.visible(); }) && rig.toFront();
  }
  bartest::BarRig rig;
  SessionPane* pane = nullptr;
  bool ok = false;
};

TEST(Fullscreen, CoversTheMonitorAndRestoresAMaximizedWindow) {
  Shown s;
  ASSERT_TRUE(s.ok);
  RemoteWindow& win = s.rig.window;
  ShowWindow(win.hwnd, SW_MAXIMIZE);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return IsZoomed(win.hwnd) != FALSE; }));
  win.setFullscreen(true);
  EXPECT_TRUE(win.fullscreen);
  EXPECT_FALSE(IsZoomed(win.hwnd));
  const RECT full = rect_of(win.hwnd);
  EXPECT_EQ(full.left, 0);
  EXPECT_EQ(full.top, 0);
  EXPECT_EQ(full.right, screen_width());
  EXPECT_EQ(full.bottom, screen_height());
  EXPECT_FALSE(win.sessionBar->visible);
  // The float bar: its handle, 64 x 8 DIPs, centred at the top.
  ASSERT_TRUE(win.floatBar && win.floatBar->hwnd);
  wchar_t cls[64] = {};
  GetClassNameW(win.floatBar->hwnd, cls, 64);
  EXPECT_STREQ(cls, kFloatBarClass);
  const RECT handle = rect_of(win.floatBar->hwnd);
  EXPECT_EQ(handle.right - handle.left, MulDiv(64, static_cast<int>(win.floatBar->dpi), 96));
  EXPECT_EQ(handle.bottom - handle.top, MulDiv(8, static_cast<int>(win.floatBar->dpi), 96));
  EXPECT_EQ(handle.top, 0);
  EXPECT_LE(std::abs((handle.left + handle.right) / 2 - screen_width() / 2), 1);
  EXPECT_EQ(win.barTools->tools[5]->icon, static_cast<Icon>(42));
  // Leaving returns to the maximized window.
  win.setFullscreen(false);
  EXPECT_TRUE(kvtest::pump_ui_until([&] { return IsZoomed(win.hwnd) != FALSE; }));
  EXPECT_TRUE(win.sessionBar->visible);
  EXPECT_FALSE(IsWindowVisible(win.floatBar->hwnd));
}

TEST(Fullscreen, TheTopEdgeRevealsTheBarAndItHidesWhenThePointerLeaves) {
  kvtest::LogCapture log;
  Shown s;
  ASSERT_TRUE(s.ok);
  RemoteWindow& win = s.rig.window;
  ASSERT_TRUE(move_pointer(screen_width() / 2, screen_height() / 2));
  win.setFullscreen(true);
  ASSERT_TRUE(win.floatBar);
  ASSERT_TRUE(logged(log, "session bar: hidden"));
  // Resting on the top edge, beside the handle but within the bar's width.
  const RECT bar = win.floatBar->expandedRect();
  ASSERT_GT(bar.right - bar.left, MulDiv(200, static_cast<int>(win.dpi), 96));
  ASSERT_TRUE(move_pointer(bar.left + 20, 0));
  ASSERT_TRUE(logged(log, "session bar: shown"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] {
    const RECT r = rect_of(win.floatBar->hwnd);
    return r.bottom - r.top == MulDiv(40, static_cast<int>(win.floatBar->dpi), 96);
  }));
  EXPECT_TRUE(win.floatBar->expanded);
  EXPECT_EQ(win.activeTools(), win.floatBar->row->tools);
  // Away from the bar: hidden by the next check.
  ASSERT_TRUE(move_pointer(screen_width() / 2, screen_height() / 2));
  ASSERT_TRUE(logged(log, "session bar: hidden", 2));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !win.floatBar->expanded; }));
  const RECT handle = rect_of(win.floatBar->hwnd);
  EXPECT_EQ(handle.bottom - handle.top, MulDiv(8, static_cast<int>(win.floatBar->dpi), 96));
  // Pinned, it stays: UI timers fire in the order of their deadlines, so once
  // one started now for longer than the bar's hide delay (1.5 s) has fired,
  // a hide check armed before it would have run.
  win.setPinBar(true);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return win.floatBar->expanded; }));
  bool later = false;
  kelvaron::UiTimer marker;
  marker.start(1600, [&] { later = true; });
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return later; }));
  kvtest::drain_ui();
  EXPECT_TRUE(win.floatBar->expanded);
  EXPECT_EQ(log.count("session bar: hidden"), 2u);
  win.setPinBar(false);
}

TEST(Fullscreen, MaximizeMovesAndTheEndedPage) {
  kvtest::LogCapture log;
  Shown s;
  ASSERT_TRUE(s.ok);
  RemoteWindow& win = s.rig.window;
  win.setFullscreen(true);
  // Moved off its place: refitted.
  SetWindowPos(win.hwnd, nullptr, 100, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  char line[128];
  snprintf(line, sizeof line, "session window: fullscreen refitted to the monitor it is on (%dx%d)", screen_width(),
           screen_height());
  ASSERT_TRUE(logged(log, line));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rect_of(win.hwnd).left == 0 && rect_of(win.hwnd).top == 0; }));
  // The system's maximize command leaves full screen.
  SendMessageW(win.hwnd, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  EXPECT_FALSE(win.fullscreen);
  ShowWindow(win.hwnd, SW_RESTORE);
  kvtest::drain_ui();
  // A session ending with its page in full screen leaves it; entering is
  // refused while that page shows.
  win.setFullscreen(true);
  ASSERT_TRUE(win.fullscreen);
  wintest::end_session(*s.rig.engines[0], kEndHostRefused, w("对方拒绝了"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return s.pane->stage == kStageClosed; }));
  EXPECT_FALSE(win.fullscreen);
  win.setFullscreen(true);
  EXPECT_FALSE(win.fullscreen);
  EXPECT_EQ(log.count("session window: fullscreen refused, the page of an ended session is shown"), 1u);
}

TEST(Fullscreen, TheHotKeyTogglesItAndItDropsTheLayeredStyle) {
  Shown s;
  ASSERT_TRUE(s.ok);
  RemoteWindow& win = s.rig.window;
  win.setOpacity(75);
  const auto layered = [&] { return (GetWindowLongPtrW(win.hwnd, GWL_EXSTYLE) & WS_EX_LAYERED) != 0; };
  ASSERT_TRUE(layered());
  win.runHotkey(kActionFullscreen);
  EXPECT_TRUE(win.fullscreen);
  EXPECT_FALSE(layered());
  win.runHotkey(kActionFullscreen);
  EXPECT_FALSE(win.fullscreen);
  EXPECT_TRUE(layered());
  win.setOpacity(100);
}

TEST(FloatBar, TheSwitchCountsSessionsAndAWiderTitlePostsOneRelayout) {
  bartest::BarRig rig;
  ASSERT_TRUE(rig.ok);
  SessionPane* a = rig.quiet(L"111111111", L"A");
  ASSERT_TRUE(a);
  wintest::show_picture(*rig.engines[0]);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.window.visible(); }) && rig.toFront());
  rig.window.setFullscreen(true);
  rig.window.setPinBar(true);
  FloatBar& bar = *rig.window.floatBar;
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return bar.expanded && IsWindowVisible(bar.hwnd); }));
  SessionSwitch& sw = *bar.row->switcher;
  EXPECT_TRUE(sw.counter.empty());
  // One session: a click does nothing. The press and the release go in one
  // at a time, each waited for by the switch's pressed state; the release's
  // handler has run by the time that clears, and the task drained after it
  // runs after anything the handler posted.
  const POINT at = kvtest::widget_centre(bar, &sw);
  kvtest::mouse_to(at.x, at.y);
  kvtest::mouse_button(0, true);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return sw.pressed; }));
  kvtest::mouse_button(0, false);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !sw.pressed; }));
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_FALSE(rig.window.quickPanel->hwnd && IsWindowVisible(rig.window.quickPanel->hwnd));
  SessionPane* b = rig.quiet(L"222222222", L"B");
  ASSERT_TRUE(rig.quiet(L"333333333", L"C"));
  rig.window.showPane(b);
  EXPECT_EQ(sw.counter, L"2/3");
  kvtest::drain_ui();
  // A wider title: one relayout message until it is handled.
  MSG m;
  while (PeekMessageW(&m, bar.hwnd, kFloatBarRelayoutMessage, kFloatBarRelayoutMessage, PM_REMOVE)) {
  }
  bar.relayoutPending = false;
  sw.set(std::wstring(40, L'W'), 1, 3, false);
  bar.host->UpdateLayout();
  bar.row->MarkLayoutDirty();
  bar.host->UpdateLayout();
  int posted = 0;
  while (PeekMessageW(&m, bar.hwnd, kFloatBarRelayoutMessage, kFloatBarRelayoutMessage, PM_REMOVE)) ++posted;
  EXPECT_EQ(posted, 1);
  EXPECT_TRUE(bar.relayoutPending);
  rig.window.setPinBar(false);
}

}  // namespace
