// Creation, placement, the custom frame, DPI and theme of real toolkit windows.
#include <thread>

#include "core/base/WindowDpi.h"
#include "support/UiWindowTest.h"
#include "ui/draw/Theme.h"
#include "ui/window/SnapshotReuse.h"

namespace {

using kvtest::CallLog;
using kvtest::ProbeWidget;
using kvtest::TestWindow;

// WM_NCHITTEST packs signed 16-bit screen coordinates into one LPARAM. Going through short and
// then WORD keeps a negative value in its own half: -5 becomes 0xFFFB, which reads back as -5 once
// sign-extended.
LPARAM screen_point(int x, int y) { return MAKELPARAM(static_cast<WORD>(static_cast<short>(x)), static_cast<WORD>(static_cast<short>(y))); }

// Screen pixels, with right and bottom exclusive: the last pixel inside is right - 1, bottom - 1.
// The call's result is not checked, so a failure comes back as an all-zero rectangle.
RECT window_rect(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return r;
}

// Each test keeps its windows as locals, so they are gone by the time TearDown runs.
class WindowFrameTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The theme flag outlives a test, and one test here turns it on. Resetting it in TearDown also
    // covers a test that an ASSERT cut short. The flag goes first, then markStale, the same order
    // that test uses.
    kelvaron::light_theme = 0;
    theme::markStale();
  }
};

TEST_F(WindowFrameTest, DefaultWindowIsCentredAndItsClientCoversIt) {
  TestWindow w;
  ASSERT_TRUE(w.Open());
  const unsigned dpi = kelvaron::dpiForWindow(w.hwnd);
  // Expected positions are written out for these two DPIs alone, so another one stops the test
  // here.
  ASSERT_TRUE(dpi == 96 || dpi == 144) << dpi;
  EXPECT_EQ(w.dpi, dpi);
  const RECT r = window_rect(w.hwnd);
  // Both cases describe one window around the same centre, (960, 540): 560 + 800 / 2 and 360 +
  // 1200 / 2 across, 240 + 600 / 2 and 90 + 900 / 2 down. They hold on a 1920 x 1080 area; another
  // desktop size needs other numbers.
  if (dpi == 96) {
    EXPECT_EQ(r.left, 560);
    EXPECT_EQ(r.top, 240);
    EXPECT_EQ(r.right - r.left, 800);
    EXPECT_EQ(r.bottom - r.top, 600);
  } else {
    EXPECT_EQ(r.left, 360);
    EXPECT_EQ(r.top, 90);
    EXPECT_EQ(r.right - r.left, 1200);
    EXPECT_EQ(r.bottom - r.top, 900);
  }
  RECT c{};
  GetClientRect(w.hwnd, &c);
  // Equal sizes mean that the custom frame leaves no non-client area around the client.
  EXPECT_EQ(c.right, r.right - r.left);
  EXPECT_EQ(c.bottom, r.bottom - r.top);
  ASSERT_TRUE(w.host);
  // The host's rectangle is in unscaled units, so it is the same at either DPI: 1200 px / 1.5 is
  // 800.
  EXPECT_EQ(w.host->clientRect.left, 0.0f);
  EXPECT_EQ(w.host->clientRect.right, 800.0f);
  EXPECT_EQ(w.host->clientRect.bottom, 600.0f);
  w.host->UpdateLayout();
  EXPECT_EQ(w.host->root->bounds.right, 800.0f);
  wchar_t cls[64] = {};
  GetClassNameW(w.hwnd, cls, 64);
  EXPECT_STREQ(cls, L"KvTestWindow");
  const LONG style = GetWindowLongW(w.hwnd, GWL_STYLE);
  // Comparing with the mask itself demands every bit in it; a plain non-zero test would pass with
  // just one of them set.
  EXPECT_EQ(style & 0x02CC0000, 0x02CC0000);
  EXPECT_TRUE(style & WS_MAXIMIZEBOX);
}

TEST_F(WindowFrameTest, SnapshotShowsTheFrameAndFollowsAThemeBroadcastFromAWorker) {
  TestWindow w;
  ASSERT_TRUE(w.Open());
  kvtest::Pixels px = kvtest::snapshot(w);
  ASSERT_FALSE(px.empty());
  // Pixels read as 0xAARRGGBB, while RGB() builds a COLORREF with red in the low byte, hence the
  // two spellings of one colour. The border is one pixel wide: (0, 0) has it, (1, 1) is already
  // background.
  EXPECT_EQ(px.at(0, 0), 0xFF262932u);
  EXPECT_EQ(px.at(px.width - 1, px.height / 2), 0xFF262932u);
  EXPECT_EQ(px.at(1, 1), 0xFF0F1117u);
  EXPECT_EQ(px.at(px.width / 2, px.height / 2), 0xFF0F1117u);
  EXPECT_EQ(w.backgroundColorRef, RGB(0x0F, 0x11, 0x17));

  kelvaron::light_theme = 1;
  theme::markStale();
  // join blocks this thread without pumping messages, so a broadcast that waited for the window to
  // answer would deadlock here.
  std::thread([] { ui::Window::BroadcastRefreshTheme(); }).join();
  // Nothing has been pumped since the broadcast, so the old colour must still be there; the
  // refresh belongs to the window's own thread and arrives with the pumping below.
  EXPECT_EQ(w.backgroundColorRef, RGB(0x0F, 0x11, 0x17)) << "refreshed on the worker's thread";
  ASSERT_TRUE(kvtest::pump_until([&] { return w.backgroundColorRef == RGB(0xF4, 0xF5, 0xF9); }));
  EXPECT_EQ(w.borderColorRef, RGB(0xD3, 0xD6, 0xE0));
  px = kvtest::snapshot(w);
  EXPECT_EQ(px.at(0, 0), 0xFFD3D6E0u);
  EXPECT_EQ(px.at(px.width / 2, px.height / 2), 0xFFF4F5F9u);
}

// Snapshots through one kept target come out as each window's own: a target
// grown by a larger window is cut back to the smaller one's size, and nothing
// of the earlier picture (the larger window's background where the smaller
// one has its border) shows.
TEST_F(WindowFrameTest, SnapshotsThroughAKeptTargetAreThoseOfTheirOwn) {
  TestWindow small;
  ASSERT_TRUE(small.Open());
  small.SetSize(300, 200);
  TestWindow large;
  ASSERT_TRUE(large.Open());
  large.SetSize(640, 480);
  // Reference pictures, taken while no SnapshotReuse exists.
  const kvtest::Pixels own_small = kvtest::snapshot(small);
  const kvtest::Pixels own_large = kvtest::snapshot(large);
  ASSERT_FALSE(own_small.empty());
  ASSERT_FALSE(own_large.empty());
  kvtest::Pixels kept_small;
  kvtest::Pixels kept_large;
  kvtest::Pixels kept_again;
  {
    // Current() is non-null just while this object lives; the inner scope ends the reuse before
    // the comparisons.
    ui::SnapshotReuse reuse;
    ASSERT_NE(ui::SnapshotReuse::Current(), nullptr);
    kept_small = kvtest::snapshot(small);
    kept_large = kvtest::snapshot(large);
    // The second small snapshot is the telling one: it follows the large window's use of the same
    // target.
    kept_again = kvtest::snapshot(small);
  }
  EXPECT_EQ(ui::SnapshotReuse::Current(), nullptr);
  for (const kvtest::Pixels* kept : {&kept_small, &kept_again}) {
    EXPECT_EQ(kept->width, own_small.width);
    EXPECT_EQ(kept->height, own_small.height);
    EXPECT_TRUE(kept->data == own_small.data);
  }
  EXPECT_EQ(kept_large.width, own_large.width);
  EXPECT_EQ(kept_large.height, own_large.height);
  EXPECT_TRUE(kept_large.data == own_large.data);
}

TEST_F(WindowFrameTest, ResizeBandCaptionAndButtonsAfterADpiChange) {
  // The root factory needs the window it is being passed to, so it reaches it through this
  // pointer, which must be set before Open. The log is declared ahead of the window because the
  // widgets hold its address.
  TestWindow* self = nullptr;
  CallLog log;
  TestWindow w(
      [&](ui::Host&) {
        auto root = std::make_unique<ProbeWidget>("root", &log);
        auto caption = std::make_unique<ProbeWidget>("caption", &log);
        caption->bounds = {0, 0, 800, 32};
        auto button = std::make_unique<ProbeWidget>("button", &log);
        button->wantsMouse = true;
        button->bounds = {700, 0, 746, 32};
        caption->AddChild(std::move(button));
        self->captionWidgets.push_back(root->AddChild(std::move(caption)));
        return root;
      },
      &log);
  self = &w;
  ASSERT_TRUE(w.Open());
  const RECT before = window_rect(w.hwnd);
  // 800 x 600 at 120 DPI: the scale is 120 / 96 = 1.25, giving 1000 x 750. The window has to adopt
  // this rectangle, which leaves the host's width at 1000 / 1.25 = 800.
  RECT suggested{before.left, before.top, before.left + 1000, before.top + 750};
  SendMessageW(w.hwnd, WM_DPICHANGED, MAKEWPARAM(120, 120), reinterpret_cast<LPARAM>(&suggested));
  EXPECT_EQ(w.dpi, 120u);
  EXPECT_FLOAT_EQ(w.scale, 1.25f);
  EXPECT_FLOAT_EQ(w.host->scale, 1.25f);
  const RECT r = window_rect(w.hwnd);
  ASSERT_EQ(r.right - r.left, 1000);
  EXPECT_FLOAT_EQ(w.host->clientRect.right, 800.0f);
  auto hit = [&](int x, int y) { return SendMessageW(w.hwnd, WM_NCHITTEST, 0, screen_point(x, y)); };
  // The band is 10 px deep here. Offsets 0 to 9 count from the left and top; on the far sides,
  // where the edge is exclusive, right - 10 is the innermost band pixel.
  EXPECT_EQ(hit(r.left + 9, r.top + 9), HTTOPLEFT);
  EXPECT_EQ(hit(r.right - 10, r.top + 9), HTTOPRIGHT);
  EXPECT_EQ(hit(r.left + 9, r.bottom - 10), HTBOTTOMLEFT);
  EXPECT_EQ(hit(r.right - 1, r.bottom - 1), HTBOTTOMRIGHT);
  EXPECT_EQ(hit(r.left + 5, r.top + 300), HTLEFT);
  EXPECT_EQ(hit(r.left + 300, r.bottom - 10), HTBOTTOM);
  EXPECT_EQ(hit(r.left + 300, r.top + 9), HTTOP);
  EXPECT_EQ(hit(r.left + 300, r.top + 10 + 20), HTCAPTION);          // the caption, 10 px below the band
  // 720 * 1.25 is 900 px across and 20 px / 1.25 is 16 down, inside the button's 700 to 746 by 0
  // to 32 and below the band.
  EXPECT_EQ(hit(r.left + static_cast<int>(720 * 1.25f), r.top + 20), HTCLIENT);  // the button in it
  EXPECT_EQ(hit(r.left + 300, r.top + 200), HTCLIENT);
  EXPECT_EQ(hit(-5, -5), HTTOPLEFT);  // far outside: the bands have no outer bound
  // Maximised: no band. (Checked before pumping: with no window manager,
  // Wine restores a window that covers the whole screen once X reports it.)
  ShowWindow(w.hwnd, SW_MAXIMIZE);
  ASSERT_TRUE(IsZoomed(w.hwnd));
  const RECT m = window_rect(w.hwnd);
  EXPECT_NE(hit(m.left + 2, m.top + 2), HTTOPLEFT);
  EXPECT_NE(hit(m.right - 2, m.bottom - 2), HTBOTTOMRIGHT);
}

TEST_F(WindowFrameTest, FixedWindowHasNoBandAndIgnoresMaximize) {
  TestWindow w;
  ui::WindowOptions o;
  o.resizable = false;
  o.width = 400;
  o.height = 300;
  ASSERT_TRUE(w.Open(o));
  EXPECT_FALSE(GetWindowLongW(w.hwnd, GWL_STYLE) & WS_MAXIMIZEBOX);
  const RECT r = window_rect(w.hwnd);
  EXPECT_EQ(SendMessageW(w.hwnd, WM_NCHITTEST, 0, screen_point(r.left + 1, r.top + 1)), HTCLIENT);
  SendMessageW(w.hwnd, WM_SYSCOMMAND, 0xF032, 0);
  kvtest::pump();
  EXPECT_FALSE(IsZoomed(w.hwnd));
  const RECT after = window_rect(w.hwnd);
  EXPECT_EQ(after.left, r.left);
  EXPECT_EQ(after.right, r.right);
  MINMAXINFO mmi{};
  SendMessageW(w.hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  // A fixed window pins its minimum and maximum tracking size to its present size. The structure
  // starts zeroed, so these values come from the message's handling.
  EXPECT_EQ(mmi.ptMinTrackSize.x, r.right - r.left);
  EXPECT_EQ(mmi.ptMaxTrackSize.y, r.bottom - r.top);
}

TEST_F(WindowFrameTest, BadMessagesGetThePartsAnswers) {
  CallLog log;
  int paints = 0;
  // A local class cannot use the enclosing function's variables, so the counter comes in by
  // pointer. Returning false leaves the message to the normal handling, so painting still happens.
  struct Counting : TestWindow {
    int* paints;
    explicit Counting(int* p) : paints(p) {}
    bool HandleMessage(UINT m, WPARAM, LPARAM, LRESULT&) override {
      if (m == WM_PAINT) ++*paints;
      return false;
    }
  } w(&paints);
  ASSERT_TRUE(w.Open());
  // DPI 0 counts as 96.
  RECT r = window_rect(w.hwnd);
  SendMessageW(w.hwnd, WM_DPICHANGED, 0, reinterpret_cast<LPARAM>(&r));
  EXPECT_EQ(w.dpi, 96u);
  EXPECT_EQ(w.surface.dpi, 96u);
  // A 0 x 0 size: the target shrinks to nothing, painting gives up quietly:
  // after a few paints no part of the window is left waiting for one. (A
  // window that kept asking would never get there.)
  auto nothing_to_paint = [&] { return !GetUpdateRect(w.hwnd, nullptr, FALSE); };
  // Only the message is faked; the real window keeps its size, which is why GetClientRect can
  // supply the true one afterwards.
  SendMessageW(w.hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(0, 0));
  const int painted = paints;
  ::InvalidateRect(w.hwnd, nullptr, FALSE);
  EXPECT_TRUE(kvtest::pump_until(nothing_to_paint));
  EXPECT_LE(paints - painted, 3);
  SendMessageW(w.hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(w.clientWidth, w.clientHeight));
  RECT c{};
  GetClientRect(w.hwnd, &c);
  SendMessageW(w.hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(c.right, c.bottom));
  EXPECT_EQ(w.host->clientRect.right, c.right / w.scale);
  // Unknown timers go to the default processing.
  EXPECT_FALSE(w.host->OnTimer(77));
  EXPECT_EQ(SendMessageW(w.hwnd, WM_TIMER, 77, 0), 0);
  // Minimised: painting stops instead of asking again and again.
  const int before = paints;
  ShowWindow(w.hwnd, SW_MINIMIZE);
  EXPECT_TRUE(kvtest::pump_until(nothing_to_paint));
  EXPECT_LE(paints - before, 2);
  ShowWindow(w.hwnd, SW_RESTORE);
  kvtest::pump();
  // An unwritable snapshot folder: false, and the window works on.
  EXPECT_FALSE(w.SnapshotToPng(L"C:\\kv-no-such-folder\\deeper\\shot.png"));
  EXPECT_TRUE(IsWindow(w.hwnd));
  EXPECT_FALSE(kvtest::snapshot(w).empty());
}

}  // namespace
