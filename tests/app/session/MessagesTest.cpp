// Window messages sent straight to the view's procedure: the wheel's zoom
// steps from zooms set elsewhere, the top-edge callback in full screen, the
// hit test that leaves the top-level window's resize border to it, and the
// black the view paints until a picture arrives.
#include <gtest/gtest.h>

#include "app/session/ViewTesting.h"
#include "core/base/WindowDpi.h"
#include "support/SessionTestSupport.h"
#include "support/UiWindowTest.h"

using namespace kelvaron;
using viewtest::kLeft;
using viewtest::kSide;
using viewtest::kTop;
using viewtest::ViewRig;

namespace {

// Ctrl travels in the message itself, so no key has to be held. The delta is a signed high word,
// so -120 is packed as 0xFF88. The position is in screen coordinates, unlike a mouse move's.
// SendMessage returns after the view has handled it, so results can be checked at once.
void ctrl_wheel(RemoteView& view, int delta) {
  const WPARAM wp = MAKEWPARAM(MK_CONTROL, static_cast<WORD>(static_cast<short>(delta)));
  SendMessageW(view.window, WM_MOUSEWHEEL, wp, MAKELPARAM(kLeft + 500, kTop + 500));
}

TEST(ViewMessages, WheelStepsFromAZoomSetElsewhere) {
  ViewRig rig(1920, 1080);
  std::vector<float> steps;
  rig.view.onWheelZoom = [&](float z) { steps.push_back(z); };
  struct Case {
    float from;
    int delta;
    float to;
    bool stepped;
  };
  // The wheel goes to the nearest step beyond the current zoom, not by a fixed amount: 0.75 goes
  // up to 1 or down to 0, which is fit. From 5, above the top step of 3, a notch up must not pull
  // the zoom back, while a notch down lands on 3. Where nothing moves, no step is reported.
  const Case cases[] = {
      {0.75f, WHEEL_DELTA, 1, true}, {0.75f, -WHEEL_DELTA, 0, true}, {5, WHEEL_DELTA, 5, false},
      {5, -WHEEL_DELTA, 3, true},    {0, -WHEEL_DELTA, 0, false},    {3, WHEEL_DELTA, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    rig.view.setZoom(c.from);
    steps.clear();
    ctrl_wheel(rig.view, c.delta);
    EXPECT_FLOAT_EQ(rig.view.zoom, c.to);
    EXPECT_EQ(steps.size(), c.stepped ? 1u : 0u);
  }
}

TEST(ViewMessages, TopEdgeOnlyInFullScreenAndTheResizeBorderGoesToTheWindow) {
  ViewRig rig(1920, 1080);
  RemoteView& view = rig.view;
  int top_edge = 0;
  view.onTopEdge = [&] { ++top_edge; };
  auto move_to = [&](int x, int y) { SendMessageW(view.window, WM_MOUSEMOVE, 0, MAKELPARAM(x, y)); };
  move_to(500, 1);
  EXPECT_EQ(top_edge, 0);
  view.fullOrMini = true;
  move_to(500, 1);
  move_to(600, 0);
  move_to(600, 2);
  EXPECT_EQ(top_edge, 2) << "on every move in the top two rows";

  auto hit = [&](int x, int y) {
    return SendMessageW(view.window, WM_NCHITTEST, 0, MAKELPARAM(kLeft + x, kTop + y));
  };
  view.fullOrMini = false;
  // The border is 8 DIPs: 8 pixels at 96 DPI, 12 at 144. Column 10 is thus client area at the
  // first and border at the second.
  const int border = 8 * static_cast<int>(dpiForWindow(view.window)) / 96;
  EXPECT_EQ(hit(4, 500), HTTRANSPARENT);
  EXPECT_EQ(hit(10, 500), 10 >= border ? HTCLIENT : HTTRANSPARENT) << border;
  // At 96 DPI this is row 992, the first of the bottom border; row 991, checked below, is the last
  // that belongs to the view.
  EXPECT_EQ(hit(500, kSide - border), HTTRANSPARENT);
  EXPECT_EQ(hit(border, border), HTCLIENT);
  EXPECT_EQ(hit(kSide - border - 1, kSide - border - 1), HTCLIENT);
  view.fullOrMini = true;
  EXPECT_EQ(hit(4, 500), HTCLIENT) << "no border to resize in full screen";
}

TEST(ViewMessages, BlackUntilAPictureIsShown) {
  ViewRig rig(1920, 1080);
  ASSERT_TRUE(viewtest::bring_to_front(rig.parent.hwnd(), rig.view.window));
  InvalidateRect(rig.view.window, nullptr, TRUE);
  // UpdateWindow paints at once, but the screen may show it later, so the pixel is polled.
  UpdateWindow(rig.view.window);
  ASSERT_TRUE(kvtest::pump_until([] {
    const auto px = kvtest::screen_pixel(kLeft + 500, kTop + 500);
    return px[0] == 0 && px[1] == 0 && px[2] == 0;
  }));
  // The parent's own grey stays outside the view.
  MoveWindow(rig.view.window, 0, 0, kSide / 2, kSide, TRUE);
  kvtest::pump();
  ASSERT_TRUE(kvtest::pump_until([] { return kvtest::screen_pixel(kLeft + 750, kTop + 500)[0] != 0; }));
}

}  // namespace
