// The privacy screen under Xvfb. Wine refuses capture exclusion, so the real
// open fails and must leave nothing behind; the covers themselves, their
// rebuild on a monitor change and their z-order upkeep run behind the
// affinity and monitor-list seams.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "host/privacy/PrivacyScreen.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

namespace kvtest {
namespace {

using kelvaron::PrivacyScreen;
using kelvaron::PrivacySystem;

// Passing the last window found as the starting point continues the search behind it. Windows are
// matched by class alone, so hidden covers and covers of a different PrivacyScreen count too.
int count_covers() {
  int n = 0;
  for (HWND w = FindWindowExW(nullptr, nullptr, kelvaron::kPrivacyClassName, nullptr); w;
       w = FindWindowExW(nullptr, w, kelvaron::kPrivacyClassName, nullptr)) {
    ++n;
  }
  return n;
}

// Whether `upper` is above `lower` in the z-order.
bool above(HWND upper, HWND lower) {
  // Climbs from the window just over `lower` to the top, so a window does not count as above
  // itself.
  for (HWND w = GetWindow(lower, GW_HWNDPREV); w; w = GetWindow(w, GW_HWNDPREV)) {
    if (w == upper) return true;
  }
  return false;
}

// Reads the screen and not a window's own device context, so it sees what is really on top at that
// point.
COLORREF screen_pixel(int x, int y) {
  HDC screen = GetDC(nullptr);
  const COLORREF c = GetPixel(screen, x, y);
  ReleaseDC(nullptr, screen);
  return c;
}

// The lambdas keep a pointer to this object, so it has to outlive the PrivacyScreen, and a test
// can change `monitors` while covers are open. `affinity_calls` runs on over all opens: with
// refuse_from = 1 the first window (call 0) is accepted and the second (call 1) refused.
struct Seams {
  std::vector<RECT> monitors{{0, 0, 960, 1080}, {960, 0, 1920, 1080}};
  int refuse_from = 1 << 30;  // affinity fails from this window on
  int affinity_calls = 0;

  PrivacySystem system() {
    PrivacySystem s;
    s.monitors = [this] { return monitors; };
    s.exclude_from_capture = [this](HWND) { return affinity_calls++ < refuse_from; };
    return s;
  }
};

class Privacy : public ::testing::Test {
 protected:
  void SetUp() override { use_ui_dispatcher(); }
  // A test's local PrivacyScreen is gone by now, so this also checks that destroying an open
  // screen removes its covers.
  void TearDown() override { EXPECT_EQ(count_covers(), 0); }
};

TEST_F(Privacy, WithoutCaptureExclusionNothingIsLeftOnScreen) {
  {
    PrivacyScreen screen;  // the real system: Wine answers error 8
    if (!running_under_wine()) GTEST_SKIP() << "this system may support capture exclusion";
    EXPECT_FALSE(screen.open(L"text"));
    EXPECT_FALSE(screen.isOpen());
    EXPECT_EQ(count_covers(), 0);
  }
  Seams seams;
  // The first cover already exists when the second is refused, so a failed open has to take down
  // its earlier windows as well.
  seams.refuse_from = 1;  // the second monitor fails
  PrivacyScreen screen(seams.system());
  EXPECT_FALSE(screen.open(L"text"));
  EXPECT_EQ(count_covers(), 0);
  seams.monitors.clear();
  EXPECT_FALSE(screen.open(L"text"));  // no monitor is no cover
}

TEST_F(Privacy, CoversEveryMonitorOpaqueTopMostAndClickThrough) {
  Seams seams;
  PrivacyScreen screen(seams.system());
  ASSERT_TRUE(screen.open(L""));
  ASSERT_EQ(screen.windows().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    HWND w = screen.windows()[i];
    RECT r{};
    GetWindowRect(w, &r);
    EXPECT_TRUE(EqualRect(&r, &seams.monitors[i]));
    EXPECT_TRUE(IsWindowVisible(w));
    const LONG_PTR ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
    const LONG_PTR bits[] = {WS_EX_TOPMOST, WS_EX_TRANSPARENT, WS_EX_NOACTIVATE, WS_EX_LAYERED, WS_EX_TOOLWINDOW};
    for (LONG_PTR bit : bits) {
      EXPECT_NE(ex & bit, 0) << bit;
    }
    BYTE alpha = 0;
    DWORD flags = 0;
    ASSERT_TRUE(GetLayeredWindowAttributes(w, nullptr, &alpha, &flags));
    EXPECT_EQ(alpha, 255);
  }
  EXPECT_NE(GetForegroundWindow(), screen.windows()[0]);
  // Plain covers: the cover colour where the text would go.
  EXPECT_TRUE(pump_ui_until([] { return screen_pixel(480, 540) == RGB(6, 7, 10); }, 20000));
  EXPECT_TRUE(pump_ui_until([] { return screen_pixel(1440, 540) == RGB(6, 7, 10); }, 20000));
  screen.close();
  EXPECT_EQ(count_covers(), 0);
}

TEST_F(Privacy, DrawsTheNoticeInTheMiddle) {
  Seams seams;
  seams.monitors = {{0, 0, 1920, 1080}};
  PrivacyScreen screen(seams.system());
  ASSERT_TRUE(screen.open(L"WWWWWWWWWWWWWWWW\nWWWWWWWWWWWWWWWW"));
  // Some pixel of the middle band takes the text colour.
  auto text_shows = [] {
    HDC screen_dc = GetDC(nullptr);
    bool found = false;
    for (int y = 490; y < 590 && !found; y += 2) {
      for (int x = 760; x < 1160 && !found; x += 2) {
        const COLORREF c = GetPixel(screen_dc, x, y);
        found = GetRValue(c) > 120 && GetGValue(c) > 120 && GetBValue(c) > 120;
      }
    }
    ReleaseDC(nullptr, screen_dc);
    return found;
  };
  EXPECT_TRUE(pump_ui_until(text_shows, 20000));
}

TEST_F(Privacy, RefreshRebuildsOnAMonitorChangeWithTheCurrentText) {
  Seams seams;
  PrivacyScreen screen(seams.system());
  ASSERT_TRUE(screen.open(L"one"));
  // Set before the rebuild, so the new windows must take the current text and not the one given to
  // open(). The first refresh sees an unchanged list and keeps both covers.
  screen.setText(L"two");
  screen.refresh();  // nothing changed
  EXPECT_EQ(screen.windows().size(), 2u);
  seams.monitors.push_back({1920, 0, 2560, 480});
  screen.refresh();
  ASSERT_EQ(screen.windows().size(), 3u);
  EXPECT_EQ(count_covers(), 3);
  EXPECT_EQ(screen.text(), L"two");
  RECT r{};
  GetWindowRect(screen.windows()[2], &r);
  EXPECT_TRUE(EqualRect(&r, &seams.monitors[2]));
}

TEST_F(Privacy, RefreshPutsAnotherProgramsWindowBelowAndKeepsOursAbove) {
  Seams seams;
  PrivacyScreen screen(seams.system());
  ASSERT_TRUE(screen.open(L"text"));
  // Our own top-most window (a dialog, a toast).
  HWND own = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, L"STATIC", L"own", WS_POPUP, 100, 100,
                             200, 100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  ShowWindow(own, SW_SHOWNOACTIVATE);

  TempDir dir;
  ChildProcess rival;
  ASSERT_TRUE(rival.start(L"\"" + exe_dir() + L"\\topmost_window.exe\" 200 200 400 300", dir / L"rival.out"));
  HWND other = nullptr;
  // The child writes "hwnd " and a decimal number to its output file, and the number starts at
  // character 5. Until that text is there the condition stays false and the loop goes on.
  ASSERT_TRUE(pump_ui_until([&] {
    const std::string out = read_file(dir / L"rival.out");
    if (out.rfind("hwnd ", 0) != 0) return false;
    other = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(out.substr(5))));
    return true;
  }, 60000));
  // Without this wait the rival might still be below the covers, and the refresh would have
  // nothing to put right.
  ASSERT_TRUE(pump_ui_until([&] { return IsWindowVisible(other) && above(other, screen.windows()[0]); }, 30000));

  screen.refresh();
  EXPECT_TRUE(above(screen.windows()[0], other));
  // `own` is top-most as well but belongs to this process, so refresh has to lift the covers over
  // the rival without passing it.
  EXPECT_TRUE(above(own, screen.windows()[0]));
  DestroyWindow(own);
}

}  // namespace
}  // namespace kvtest
