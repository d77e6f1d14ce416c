// Extra display windows and the virtual display on a running session with the
// in-process host: the host's display lists (all displays in one picture or
// one display) make and remove "KelvaronDisplay" windows with their regions,
// the placing rule with a second monitor standing in for the one Wine
// cannot show, and the virtual display's request, answers and switch.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "app/pane/PaneSession.h"
#include "app/pane_extras/ExtrasTesting.h"
#include "app/session/DisplayWindow.h"
#include "core/base/Text.h"
#include "core/link/Packet.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using extrastest::send_list;
using panetest::w;

namespace {

constexpr uint32_t kAll = static_cast<uint32_t>(kAllDisplaysShown);

DisplayEntry display(uint32_t id, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t flags = 0,
                     const char* name = "") {
  return DisplayEntry{id, x, y, width, height, flags, name};
}

// Two monitors: the session window's (the real one) and one to its right.
struct TwoMonitors : MonitorList {
  std::vector<MonitorWorkArea> others(HMONITOR) override { return {MonitorWorkArea{nullptr, RECT{1920, 0, 3840, 1080}}}; }
  RECT workArea(HMONITOR) override { return RECT{0, 0, 1920, 1080}; }
};

TEST(DisplayWindows, AllDisplaysInOnePictureGetAWindowEachUntilOneDisplayIsLeft) {
  kvtest::LogCapture log;
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(0));
  SessionPane& pane = *s.rig->pane;
  ASSERT_TRUE(send_list(s, {display(0, 0, 0, 1280, 1024, kDisplayPrimary), display(1, -1920, 0, 1920, 1080)}, kAll));
  ASSERT_TRUE(log.wait_for("display windows: 1 extra window(s), the session window shows display 0 "
                           "(0.600,0.000 0.400x0.948)"));
  ASSERT_EQ(pane.displayWindows.size(), 1u);
  DisplayWindow& extra = *pane.displayWindows[0].window;
  HWND window = extra.window;
  wchar_t className[64] = {};
  GetClassNameW(window, className, 64);
  EXPECT_STREQ(className, L"KelvaronDisplay");
  EXPECT_TRUE(IsWindowVisible(window));
  wchar_t title[128] = {};
  GetWindowTextW(window, title, 128);
  EXPECT_EQ(std::wstring(title), w("local host · 显示器 2"));
  EXPECT_FLOAT_EQ(extra.view.sourceX, 0);
  EXPECT_FLOAT_EQ(extra.view.sourceWidth, 0.6f);
  EXPECT_FLOAT_EQ(extra.view.sourceHeight, 1);
  EXPECT_EQ(extra.view.spanWidth, 3200);
  EXPECT_FLOAT_EQ(pane.view->sourceX, 0.6f);
  EXPECT_TRUE(pane.displaySplit);
  EXPECT_EQ(pane.extraViewCount, 1u);

  // Pointer settings and view-only reach the extra view too.
  pane.selectPointerMode(2);
  pane.setViewOnly(true, false);
  EXPECT_EQ(extra.view.pointerMode, 2);
  EXPECT_TRUE(extra.view.viewOnly);
  pane.setViewOnly(false, false);
  pane.selectPointerMode(0);  // the preference is the test program's

  // The same list again changes nothing and logs nothing.
  ASSERT_TRUE(send_list(s, {display(0, 0, 0, 1280, 1024, kDisplayPrimary), display(1, -1920, 0, 1920, 1080)}, kAll));
  EXPECT_EQ(log.count("display windows: 1 extra window(s)"), 1u);
  EXPECT_EQ(pane.displayWindows[0].window->window, window);

  // Closed by the user: hidden, kept, and out of the engine's views.
  SendMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return log.count("display windows: 0 extra window(s)") == 1; }));
  EXPECT_TRUE(IsWindow(window));
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_TRUE(pane.displayWindows[0].closedByUser);
  EXPECT_EQ(pane.extraViewCount, 0u);
  // A later list keeps it closed.
  ASSERT_TRUE(send_list(s, {display(0, 0, 0, 1280, 1024, kDisplayPrimary), display(1, -1920, 0, 1920, 1080)}, kAll));
  EXPECT_FALSE(IsWindowVisible(window));

  // One display again: the windows go and the main view shows everything.
  ASSERT_TRUE(send_list(s, {display(0, 0, 0, 1280, 1024, kDisplayPrimary)}, 0));
  ASSERT_TRUE(log.wait_for("display windows closed"));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_TRUE(pane.displayWindows.empty());
  EXPECT_FALSE(pane.displaySplit);
  EXPECT_FLOAT_EQ(pane.view->sourceX, 0);
  EXPECT_FLOAT_EQ(pane.view->sourceWidth, 1);
  EXPECT_EQ(pane.view->spanWidth, 0);
}

TEST(DisplayWindows, ASecondMonitorTakesTheFirstExtraWindowAndTheRestCascade) {
  set_monitor_list(std::make_shared<TwoMonitors>());
  {
    panetest::LiveSession s;
    ASSERT_TRUE(s.start(0));
    SessionPane& pane = *s.rig->pane;
    ASSERT_TRUE(send_list(s,
                          {display(0, 0, 0, 1920, 1080, kDisplayPrimary), display(1, 1920, 0, 1920, 1080, 0, "右屏"),
                           display(2, 3840, 0, 0, 1080)},
                          kAll));
    ASSERT_EQ(pane.displayWindows.size(), 2u);
    EXPECT_FLOAT_EQ(pane.view->sourceWidth, 1920.0f / 3840);
    EXPECT_FLOAT_EQ(pane.displayWindows[0].window->view.sourceX, 0.5f);
    wchar_t title[128] = {};
    GetWindowTextW(pane.displayWindows[0].window->window, title, 128);
    EXPECT_EQ(std::wstring(title), w("local host · 右屏"));
    RECT frame{0, 0, 100, 100};
    AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, FALSE, WS_EX_APPWINDOW);
    const SIZE grow{frame.right - frame.left - 100, frame.bottom - frame.top - 100};
    RECT r{};
    GetWindowRect(pane.displayWindows[0].window->window, &r);
    const RECT other = place_display_window(RECT{1920, 0, 3840, 1080}, true, 1920, 1080, 0, grow);
    EXPECT_EQ(r.left, other.left);
    EXPECT_EQ(r.top, other.top);
    EXPECT_EQ(r.right - r.left, 1536 + grow.cx) << "80 % of the other monitor's width";
    GetWindowRect(pane.displayWindows[1].window->window, &r);
    EXPECT_EQ(r.top, 72) << "the second extra window cascades 72 pixels from the top";
    EXPECT_EQ(1920 - r.right, 72);
    EXPECT_EQ(r.right - r.left, 864 + grow.cx) << "45 % of the work area";
    EXPECT_EQ(r.bottom - r.top, 486 + grow.cy) << "a display of no width takes 16:9";
  }
  set_monitor_list(nullptr);
}

TEST(DisplayWindows, PlacingFitsTheDisplaysShapeIntoItsShareOfTheWorkArea) {
  struct Case {
    RECT work;
    bool other;
    int width, height, index;
    RECT expected;
  };
  const SIZE frame{16, 39};
  const Case cases[] = {
      // 80 % of another monitor, centred.
      {{1920, 0, 3840, 1080}, true, 1920, 1080, 0, {2104, 88, 3656, 991}},
      // 45 % of the session window's, 36 pixels further in per index.
      {{0, 0, 1920, 1080}, false, 1920, 1080, 0, {1004, 36, 1884, 561}},
      // A tall display is bound by the height, then by the least width.
      {{0, 0, 1920, 1080}, false, 1080, 1920, 1, {1512, 72, 1848, 597}},
      // Tiny work areas keep the least size and the left edge.
      {{0, 0, 400, 300}, false, 1920, 1080, 5, {0, 216, 336, 435}},
  };
  for (const Case& c : cases) {
    const RECT r = place_display_window(c.work, c.other, c.width, c.height, c.index, frame);
    EXPECT_EQ(r.left, c.expected.left) << c.width << "x" << c.height << " #" << c.index;
    EXPECT_EQ(r.top, c.expected.top);
    EXPECT_EQ(r.right, c.expected.right);
    EXPECT_EQ(r.bottom, c.expected.bottom);
  }
}

TEST(DisplayWindows, HostileListsMakeNoWindowsTheyCannotShow) {
  kvtest::LogCapture log;
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(0));
  SessionPane& pane = *s.rig->pane;
  // Zero and negative sizes, repeated ids: one window per distinct further id.
  ASSERT_TRUE(send_list(s,
                        {display(0, 0, 0, 0, 0), display(1, -5, -5, -100, -100), display(1, 10, 10, 10, 10),
                         display(7, 100000, 0, 1920, 1080)},
                        kAll));
  EXPECT_EQ(pane.displayWindows.size(), 2u);
  for (const auto& e : pane.displayWindows) EXPECT_TRUE(IsWindow(e.window->window));
  // 64 entries: no more than the message may carry are ever listed.
  std::vector<DisplayEntry> many;
  for (uint32_t i = 0; i < 64; ++i) many.push_back(display(i, static_cast<int32_t>(i) * 640, 0, 640, 480));
  ASSERT_TRUE(send_list(s, many, kAll));
  EXPECT_LE(pane.displays.size(), kMaxDisplayEntries);
  EXPECT_EQ(pane.displayWindows.size() + 1, pane.displays.size());
  ASSERT_TRUE(send_list(s, {display(0, 0, 0, 1920, 1080)}, 0));
  EXPECT_TRUE(pane.displayWindows.empty());
}

}  // namespace
