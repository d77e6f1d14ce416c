// The view's picture geometry in a real 1000 x 1000 child window: where the
// picture sits, what the engine is told, how points map into host
// coordinates, the zoom's limits, the local cursor made from the host's
// shape, and the slot that holds the view's place in the session window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "app/session/VideoSlot.h"
#include "app/session/ViewTesting.h"
#include "core/base/WindowDpi.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"

using namespace kelvaron;
using viewtest::kSide;
using viewtest::ViewRig;

namespace {

// GetIconInfo hands the caller its own copies of the bitmaps, so both are deleted here or each
// call would leak GDI objects. A colour cursor is measured by its colour bitmap. A monochrome one
// has just the mask, which stacks two halves, so its height would read double. A null cursor gives
// 0 x 0.
SIZE cursor_size(HCURSOR cursor) {
  ICONINFO info{};
  if (!cursor || !GetIconInfo(cursor, &info)) return SIZE{0, 0};
  BITMAP bm{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return SIZE{bm.bmWidth, bm.bmHeight};
}

// The pixel count is passed apart from the size so that a test can build a shape whose data
// doesn't match its dimensions. Every pixel is opaque, so alpha plays no part in the size tests.
CursorImage shape(int width, int height, size_t pixels) {
  CursorImage image;
  image.width = width;
  image.height = height;
  image.hot_x = 3;
  image.hot_y = 5;
  image.pixels.assign(pixels, 0xFF102030u);
  return image;
}

// At zoom 0 the picture is fitted: 1920 x 1080 into 1000 x 1000 scales by 1000 / 1920, giving
// 562.5 rows, and the spare 437.5 is split into two bars of 218.75.
TEST(ViewGeometry, FitZoomAndPanPlaceThePictureAndReachTheEngine) {
  kvtest::LogCapture log;
  ViewRig rig(1920, 1080);
  FitRectF r = rig.view.pictureRect();
  EXPECT_NEAR(r.x, 0, 1e-3);
  EXPECT_FLOAT_EQ(r.y, 218.75f);
  EXPECT_FLOAT_EQ(r.width, 1000);
  EXPECT_FLOAT_EQ(r.height, 562.5f);

  std::vector<float> zooms;
  rig.view.onZoomChanged = [&](float z) { zooms.push_back(z); };
  // Zoom 2 means two view pixels per host pixel, so the picture is 3840 wide and overhangs the
  // view by 2840. Pan is measured from the centred position, so its limit is 1420 either way: x =
  // (1000 - 3840) / 2 + 1420 = 0.
  rig.view.setZoomPan(2, 5000, 0);
  EXPECT_FLOAT_EQ(rig.view.panX, 1420) << "clamped to half the overhang";
  EXPECT_NEAR(rig.view.pictureRect().x, 0, 1e-3);
  EXPECT_EQ(log.count("view transform zoom=2.00 pan=1420,0 view=1000x1000"), 1u) << log.text();
  rig.view.setZoomPan(2, -5000, 0);
  // The opposite limit: -1420 - 1420 = -2840, which puts the picture's right edge on the view's
  // right edge.
  EXPECT_FLOAT_EQ(rig.view.pictureRect().x, 1000 - 3840);
  EXPECT_EQ(log.count("view transform zoom="), 1u) << "logged only when the zoom changes";

  // A zoom that fits on one axis ignores the pan there.
  rig.view.setZoomPan(0.5f, 300, 300);
  // At half size the picture is 960 x 540 and fits on both axes, so it is centred at (1000 - 960)
  // / 2 = 20 and (1000 - 540) / 2 = 230, and the stored pan falls back to 0.
  r = rig.view.pictureRect();
  EXPECT_FLOAT_EQ(r.x, 20);
  EXPECT_FLOAT_EQ(r.y, 230);
  EXPECT_FLOAT_EQ(rig.view.panX, 0);

  // A positive zoom is held between 0.25 and 8. NaN and negative values become 0, which stands for
  // fit.
  rig.view.setZoom(100);
  EXPECT_FLOAT_EQ(rig.view.zoom, 8);
  rig.view.setZoom(0.1f);
  EXPECT_FLOAT_EQ(rig.view.zoom, 0.25f);
  rig.view.setZoom(std::nanf(""));
  EXPECT_FLOAT_EQ(rig.view.zoom, 0);
  rig.view.setZoom(-3);  // fit again: nothing changes, nothing is raised
  // The second 2 comes from the call that changed just the pan: the callback is raised for a pan
  // as well, while the log line above is not.
  EXPECT_EQ(zooms, (std::vector<float>{2, 2, 0.5f, 8, 0.25f, 0}));
}

TEST(ViewGeometry, PointsMapToTheNearestPictureEdgeAndAcrossMonitors) {
  struct Case {
    const char* name;
    int frame_w, frame_h;
    float source_x, source_w;
    int span_w;
    // In a 1000 x 1000 view the wide picture covers rows 218.75 to 781.25 and the tall one the
    // same range of columns, so points at 100 or 900 lie in the bars and must clamp to 0 or 1.
    float px, py;  // client point
    float hx, hy;  // host point
  };
  // With a span set, host x is a pixel index divided by the span's width less one. The second
  // monitor's first column is index 1920 of 0 to 3839, hence 1920 / 3839 and not 0.5; the two
  // differ by about 0.00013, well above the tolerance of 0.00001. The last column is exactly 1.
  const Case cases[] = {
      {"centre", 1920, 1080, 0, 1, 0, 500, 500, 0.5f, 0.5f},
      {"letterbox above", 1920, 1080, 0, 1, 0, 250, 100, 0.25f, 0},
      {"letterbox below", 1920, 1080, 0, 1, 0, 250, 900, 0.25f, 1},
      {"left edge", 1920, 1080, 0, 1, 0, 0, 500, 0, 0.5f},
      {"letterbox right of a tall picture", 1080, 1920, 0, 1, 0, 900, 500, 1, 0.5f},
      {"second monitor, first column", 1920, 1080, 0.5f, 0.5f, 3840, 0, 500, 1920.0f / 3839.0f, 0.5f},
      {"second monitor, last column", 1920, 1080, 0.5f, 0.5f, 3840, 1000, 500, 1, 0.5f},
  };
  ViewRig rig(1920, 1080);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.view.frameWidth = c.frame_w;
    rig.view.frameHeight = c.frame_h;
    rig.view.sourceX = c.source_x;
    rig.view.sourceWidth = c.source_w;
    rig.view.spanWidth = c.span_w;
    // Each monitor's picture is the frame's share, so its own aspect decides.
    float x = -1, y = -1;
    // A point in the bars still counts as mapped. The outputs start at -1, outside the host's
    // range, so a call that returned true without writing them would fail.
    ASSERT_TRUE(rig.view.toHost(c.px, c.py, &x, &y));
    EXPECT_NEAR(x, c.hx, 1e-5);
    EXPECT_NEAR(y, c.hy, 1e-5);
  }
  rig.view.frameWidth = 0;
  float x = 0, y = 0;
  EXPECT_FALSE(rig.view.toHost(10, 10, &x, &y)) << "no picture, no mapping";
}

// A refusal must leave no trace: the reason is reported, but the mode stays off and no change is
// raised. Just the focus failure is logged, since a view-only session refuses by design.
TEST(ViewGeometry, RelativeModeIsRefusedToAViewOnlySessionAndWithoutTheFocus) {
  kvtest::LogCapture log;
  ViewRig rig(1920, 1080);
  std::vector<int> refused;
  std::vector<bool> changed;
  rig.view.onRelativeRefused = [&](int reason) { refused.push_back(reason); };
  rig.view.onRelativeChanged = [&](bool on) { changed.push_back(on); };
  rig.view.viewOnly = true;
  rig.view.setRelativeMouse(true);
  EXPECT_EQ(refused, std::vector<int>{kRefusedViewOnly});
  EXPECT_TRUE(changed.empty());
  EXPECT_FALSE(rig.view.relative);
  EXPECT_FALSE(rig.view.rawRegistered);
  EXPECT_EQ(log.count("relative mouse:"), 0u) << "a view-only session is no failure";

  // A disabled window's view cannot take the keyboard.
  rig.view.viewOnly = false;
  EnableWindow(rig.parent.hwnd(), FALSE);
  rig.view.setRelativeMouse(true);
  // The parent is enabled again before any check, so a failed expectation can't leave the window
  // disabled.
  EnableWindow(rig.parent.hwnd(), TRUE);
  EXPECT_EQ(refused, (std::vector<int>{kRefusedViewOnly, kRefusedNoFocus}));
  EXPECT_FALSE(rig.view.relative);
  EXPECT_EQ(log.count("relative mouse: view could not take keyboard focus; not entering relative mode"), 1u);

  RemoteView orphan;  // never created: everything is a no-op
  orphan.setRelativeMouse(true);
  orphan.setZoom(2);
  EXPECT_FALSE(orphan.relative);
}

TEST(ViewCursor, TheHostShapeScalesWithThePictureAndBadShapesAreIgnored) {
  kvtest::LogCapture log;
  ViewRig rig(2000, 2000);  // shown at half size
  RemoteView& view = rig.view;
  view.setCursorImage(shape(32, 32, 32 * 32));
  EXPECT_EQ(cursor_size(view.cursorHandle).cx, 32) << "unscaled until asked";
  ASSERT_TRUE(log.wait_for("os-cursor applied 32x32 hcur="));

  view.scaleCursor = true;
  view.applyOsCursor();
  const SIZE half = cursor_size(view.cursorHandle);
  EXPECT_EQ(half.cx, 16);
  EXPECT_EQ(half.cy, 16);
  // Applying the same scale twice must log it once, so repeated calls don't fill the log.
  view.applyOsCursor();
  EXPECT_EQ(log.count("os-cursor scale x0.50 (32x32 shape)"), 1u) << log.text();

  // Within 5 % of one to one the shape keeps its size.
  view.frameWidth = 971;
  view.frameHeight = 971;
  view.applyOsCursor();
  EXPECT_EQ(cursor_size(view.cursorHandle).cx, 32);
  // Zooming rebuilds it.
  view.setZoom(2);
  EXPECT_EQ(cursor_size(view.cursorHandle).cx, 64);

  // A rejected shape must change neither the handle nor the stored image, because later rescaling
  // starts from that image. The 300 x 2 shape carries its full 600 pixels, so its width alone has
  // to rule it out.
  HCURSOR kept = view.cursorHandle;
  view.setCursorImage(shape(32, 32, 32 * 32 - 1));  // too few pixels
  view.setCursorImage(shape(300, 2, 600));          // wider than any shape a host sends
  view.setCursorImage(shape(-4, 8, 0));
  view.setCursorImage(shape(0x10000, 0x10000, 16)); // the size product overflows 32 bits
  EXPECT_EQ(view.cursorHandle, kept);
  EXPECT_EQ(view.cursorImage.width, 32);

  // An empty shape has a pixel count that agrees with its size, yet it too must leave the current
  // cursor in place.
  view.setCursorImage(shape(0, 0, 0));
  EXPECT_EQ(view.cursorHandle, kept);
  EXPECT_EQ(view.cursorImage.width, 32);

  view.setCursorShapes(false);
  EXPECT_EQ(view.cursorHandle, nullptr) << "turned off, the cursor goes";
  EXPECT_EQ(log.count("os-cursor applied"), 1u) << "the first shape only";
}

TEST(ViewCursor, SetCursorShowsTheShapeOnlyInsideThePicture) {
  ViewRig rig(1920, 1080);
  RemoteView& view = rig.view;
  ASSERT_TRUE(viewtest::bring_to_front(rig.parent.hwnd(), view.window));
  view.setCursorShapes(true);
  view.setCursorImage(shape(32, 32, 32 * 32));
  ASSERT_NE(view.cursorHandle, nullptr);
  // The system arrow is a shared handle, so it can be compared by value and must not be destroyed.
  const HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  auto cursor_at = [&](int x, int y) {
    return kvtest::cursor_chosen_at(view.window, POINT{viewtest::kLeft + x, viewtest::kTop + y});
  };
  // The picture's top edge is at 218.75; the margin is 24 DIPs.
  const float margin = 24.0f * static_cast<float>(dpiForWindow(view.window)) / 96.0f;
  EXPECT_EQ(cursor_at(500, 500), view.cursorHandle);
  EXPECT_EQ(cursor_at(500, 230), arrow) << "inside the margin";
  EXPECT_EQ(cursor_at(500, 249), 249 >= 218.75f + margin ? view.cursorHandle : arrow) << margin;
  EXPECT_EQ(cursor_at(500, 100), arrow) << "over the letterbox";
  view.fullOrMini = true;
  EXPECT_EQ(cursor_at(500, 230), view.cursorHandle) << "no margin in full screen";
  view.pointerMode = 2;
  EXPECT_EQ(cursor_at(500, 500), nullptr) << "hidden over the picture";
  // View-only wins over the hidden pointer mode: the local arrow comes back even over the picture.
  view.viewOnly = true;
  EXPECT_EQ(cursor_at(500, 500), arrow);
}

// The cursor drawn over black, as Windows draws it: the host sends colours
// multiplied by alpha, and a half-covered pixel must keep its brightness.
TEST(ViewCursor, HalfTransparentPixelsDrawAtTheirOwnBrightness) {
  ViewRig rig(1000, 1000);
  RemoteView& view = rig.view;
  struct Case {
    uint32_t sent;   // premultiplied, as the host sends it
    uint32_t drawn;  // over black
  };
  // Over black, a premultiplied colour is drawn unchanged. Were it multiplied by alpha again, 0x80
  // would come out near 0x40, far outside the tolerance of 2 left for rounding.
  const Case cases[] = {
      {0x80808080u, 0x808080u},  // 50 % white
      {0x40400000u, 0x400000u},  // 25 % pure red
      {0xC0006000u, 0x006000u},  // 75 % of 0x008000 green
      {0xFF2040A0u, 0x2040A0u},  // opaque
      {0x00000000u, 0x000000u},  // clear
  };
  constexpr int kSideLength = 8;
  CursorImage image;
  image.width = kSideLength;
  image.height = kSideLength;
  image.pixels.assign(kSideLength * kSideLength, 0);
  for (size_t i = 0; i < std::size(cases); ++i) image.pixels[i] = cases[i].sent;
  view.setCursorImage(image);
  ASSERT_NE(view.cursorHandle, nullptr);

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = kSideLength;
  // A negative height makes the bitmap top-down, so index i in its memory is the same pixel as
  // index i in the cursor image.
  info.bmiHeader.biHeight = -kSideLength;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP target = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(target, nullptr);
  HGDIOBJ old = SelectObject(dc, target);
  auto* pixels = static_cast<uint32_t*>(bits);
  std::fill(pixels, pixels + kSideLength * kSideLength, 0u);
  ASSERT_TRUE(DrawIconEx(dc, 0, 0, view.cursorHandle, kSideLength, kSideLength, 0, nullptr, DI_NORMAL));
  // GDI may batch drawing calls, so they are flushed before the bitmap's memory is read directly.
  GdiFlush();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const uint32_t got = pixels[i] & 0xFFFFFFu;
    for (int shift = 0; shift <= 16; shift += 8) {
      const int want = static_cast<int>((cases[i].drawn >> shift) & 0xFF);
      const int have = static_cast<int>((got >> shift) & 0xFF);
      EXPECT_NEAR(have, want, 2) << std::hex << "sent " << cases[i].sent << " drawn " << got;
    }
  }
  // The bitmap must be selected out of the device context before it can be deleted.
  SelectObject(dc, old);
  DeleteObject(target);
  DeleteDC(dc);
}

TEST(ViewSlot, PlacesTheViewAndGivesItsChildrenTheWholeSlot) {
  VideoSlot slot;
  std::vector<ui::Rect> places;
  slot.onPlace = [&](const ui::Rect& r) { places.push_back(r); };
  // The slot owns both widgets once they are added; these plain pointers are valid only while it
  // lives.
  auto* page = new ui::Widget;
  auto* hidden = new ui::Widget;
  slot.AddChild(std::unique_ptr<ui::Widget>(page));
  slot.AddChild(std::unique_ptr<ui::Widget>(hidden));
  hidden->visible = false;
  const ui::LayoutContext context;
  EXPECT_FLOAT_EQ(slot.Measure(context, 640).width, 640);
  EXPECT_FLOAT_EQ(slot.Measure(context, 640).height, 0);
  // The edges are left, top, right and bottom, so the slot is 640 x 480. The callback gets the
  // slot's place as it stands, while a child is laid out from the slot's own corner, at 0, 0 to
  // 640, 480.
  slot.bounds = {10, 40, 650, 520};
  slot.Layout(context);
  ASSERT_EQ(places.size(), 1u);
  EXPECT_FLOAT_EQ(places[0].top, 40);
  EXPECT_FLOAT_EQ(page->bounds.right, 640);
  EXPECT_FLOAT_EQ(page->bounds.bottom, 480);
  EXPECT_FLOAT_EQ(page->bounds.left, 0);
  EXPECT_TRUE(hidden->bounds.Empty());
}

}  // namespace
