// The mode choice of resolution matching on mode tables, DisplayMode on the
// real display in a dry run, and the desktop look-ups of display follow on
// real monitors and windows.
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "engine/host/DisplayFollow.h"
#include "host/display/DisplayMode.h"
#include "media/capture/Displays.h"
#include "core/base/Text.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

using kelvaron::DisplayModeInfo;
using kelvaron::pick_display_mode;

TEST(PickDisplayMode, ChoosesTheLargestFittingModeElseTheSmallestOther) {
  const DisplayModeInfo own{2560, 1440, 60, 32};
  struct Case {
    const char* what;
    std::vector<DisplayModeInfo> modes;
    uint32_t width, height;
    int expected;
  };
  const std::vector<Case> cases = {
      {"largest that fits", {{1920, 1080, 60, 32}, {1600, 900, 60, 32}, {2560, 1440, 60, 32}}, 1920, 1080, 0},
      {"none fits: the smallest", {{2560, 1440, 60, 32}, {2048, 1152, 60, 32}}, 1920, 1080, 1},
      {"own size: nothing to change", {{1920, 1080, 60, 32}, {2560, 1440, 60, 32}}, 2560, 1440, -1},
      {"larger screen: nothing to change", {{1920, 1080, 60, 32}, {2560, 1440, 60, 32}}, 3840, 2160, -1},
      {"portrait screen boxed as landscape", {{1280, 720, 60, 32}, {1920, 1080, 60, 32}, {1080, 1920, 60, 32}},
       1080, 1920, 1},
      {"same area: closer ratio", {{1920, 1000, 60, 32}, {1600, 1200, 60, 32}}, 1920, 1200, 1},
      {"same mode: the own rate", {{1920, 1080, 144, 32}, {1920, 1080, 60, 32}}, 1920, 1080, 1},
      {"16 bits, tiny, taller than the display or larger: left out",
       {{1920, 1080, 60, 16}, {800, 450, 60, 32}, {1200, 1600, 60, 32}, {2880, 1620, 60, 32}, {1024, 768, 60, 0}},
       1920, 1080, 4},
      {"empty list", {}, 1920, 1080, -1},
      {"zero height", {{1920, 1080, 60, 32}}, 1920, 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_display_mode(c.modes, own, c.width, c.height), c.expected) << c.what;

  // Neither of two equal modes has the own rate: the higher one.
  const DisplayModeInfo own75{2560, 1440, 75, 32};
  EXPECT_EQ(pick_display_mode({{1920, 1080, 60, 32}, {1920, 1080, 144, 32}}, own75, 1920, 1080), 1);
  EXPECT_EQ(pick_display_mode({{1920, 1080, 60, 32}}, DisplayModeInfo{0, 1440, 60, 32}, 1920, 1080), -1);
}

// Wine lists the display's modes but never changes one; the dry run walks
// every step on the real display without setting a mode.
TEST(DisplayModeOnTheRealDisplay, DryRunAdaptsAndRestoresWithoutChangingTheMode) {
  EnvOverride dry(L"KELVARON_RES_DRY", L"1");
  const std::vector<kelvaron::DisplayRecord> displays = kelvaron::enum_displays();
  ASSERT_FALSE(displays.empty());
  const std::wstring device = displays.front().device_name;
  DisplayModeInfo own;
  ASSERT_TRUE(kelvaron::own_display_mode(device, &own));
  const std::vector<DisplayModeInfo> modes = kelvaron::list_display_modes(device);
  ASSERT_FALSE(modes.empty());

  kelvaron::DisplayMode mode;
  ASSERT_TRUE(mode.dry_run());
  DisplayModeInfo got_own, set;
  std::string reason;
  EXPECT_EQ(mode.adapt(device, own.width, own.height, &got_own, &set, &reason), kelvaron::DisplayMode::kNoBetterMode);
  EXPECT_EQ(got_own.width, own.width);
  EXPECT_EQ(reason, "no smaller mode is closer to the controller's screen");
  EXPECT_FALSE(mode.changed());

  // Wine's display offers its own size only: the rest runs on a table.
  kelvaron::set_display_modes_for_tests(
      [](const std::wstring&, DisplayModeInfo* o, std::vector<DisplayModeInfo>* l) {
        *o = {2560, 1440, 60, 32};
        *l = {{2560, 1440, 60, 32}, {1920, 1080, 60, 32}};
      });
  ASSERT_EQ(mode.adapt(device, 1920, 1200, &got_own, &set, &reason), kelvaron::DisplayMode::kChanged);
  EXPECT_EQ(set.width, 1920u);
  EXPECT_EQ(got_own.width, 2560u);
  EXPECT_TRUE(mode.changed());
  mode.restore();
  EXPECT_FALSE(mode.changed());
  ASSERT_EQ(mode.adapt(device, 1920, 1200, &got_own, &set, &reason), kelvaron::DisplayMode::kChanged);
  // Another display changed: the first one is given back before.
  ASSERT_EQ(mode.adapt(L"\\\\.\\DISPLAY2", 2560, 1440, &got_own, &set, &reason),
            kelvaron::DisplayMode::kNoBetterMode);
  EXPECT_FALSE(mode.changed());
  kelvaron::set_display_modes_for_tests(nullptr);
  DisplayModeInfo current;
  ASSERT_TRUE(kelvaron::own_display_mode(device, &current));
  EXPECT_EQ(current.width, own.width) << "a dry run sets no mode";

  // A display that is not there cannot be read.
  EXPECT_EQ(mode.adapt(L"\\\\.\\DISPLAY97", 1024, 768, &got_own, &set, &reason), kelvaron::DisplayMode::kFailed);
  EXPECT_EQ(reason, "cannot read its display mode");
}

TEST(DisplayFollowLookups, MonitorsMatchDisplaysByTheirTopLeftCorner) {
  const HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  ASSERT_NE(monitor, nullptr);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoW(monitor, &info));
  std::vector<kelvaron::DisplayRecord> list(2);
  list[0].id = 1;
  list[0].left = info.rcMonitor.left + 5;  // another corner
  list[1].id = 7;
  list[1].left = info.rcMonitor.left;
  list[1].top = info.rcMonitor.top;
  EXPECT_EQ(kelvaron::display_index_of_monitor(list, monitor), 7);
  EXPECT_EQ(kelvaron::display_index_of_monitor(list, nullptr), -1);
  list.pop_back();
  EXPECT_EQ(kelvaron::display_index_of_monitor(list, monitor), -1);
  EXPECT_EQ(kelvaron::display_index_of_monitor(list, monitor, [](HMONITOR, RECT*) { return false; }), -1);
}

// Real windows: the desktop and the taskbars, minimised, hidden and this
// process's own windows do not count as where the person works.
TEST(DisplayFollowLookups, OnlyOtherProcessesVisibleWorkWindowsCount) {
  struct Case {
    const wchar_t* cls;
    int show;
    bool counts;
  };
  const Case cases[] = {
      {L"KvFollowWork", SW_SHOWNOACTIVATE, true},    {L"WorkerW", SW_SHOWNOACTIVATE, false},
      {L"Progman", SW_SHOWNOACTIVATE, false},        {L"Shell_TrayWnd", SW_SHOWNOACTIVATE, false},
      {L"Shell_SecondaryTrayWnd", SW_SHOWNOACTIVATE, false},
      {L"KvFollowMin", SW_SHOWMINNOACTIVE, false},  {L"KvFollowHidden", SW_HIDE, false},
  };
  const DWORD other_pid = GetCurrentProcessId() + 4;
  for (const Case& c : cases) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = c.cls;
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, c.cls, L"follow", WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr, nullptr,
                                  wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    ShowWindow(window, c.show);
    EXPECT_EQ(kelvaron::window_counts_for_follow(window, other_pid), c.counts) << kelvaron::wide_to_utf8(c.cls);
    EXPECT_FALSE(kelvaron::window_counts_for_follow(window, GetCurrentProcessId())) << "own window";
    DestroyWindow(window);
  }
  EXPECT_FALSE(kelvaron::window_counts_for_follow(nullptr, other_pid));
}

}  // namespace
}  // namespace kvtest
