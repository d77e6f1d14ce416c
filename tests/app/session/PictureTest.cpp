// The host's picture as the engine presents it into the view: letterboxed
// at fit, and zoomed with the pan clamped so that the picture covers the
// view, placed by the same rule the view maps the pointer with.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/session/ViewTesting.h"
#include "core/base/WindowDpi.h"
#include "support/Gallery.h"
#include "support/LogCapture.h"
#include "support/MediaTestSupport.h"
#include "support/UiCanvas.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using viewtest::kLeft;
using viewtest::kTop;

namespace {

bool close_to(const std::array<uint8_t, 3>& bgr, const std::array<uint8_t, 3>& rgb) {
  constexpr int kTolerance = 40;
  return std::abs(bgr[0] - rgb[2]) <= kTolerance && std::abs(bgr[1] - rgb[1]) <= kTolerance &&
         std::abs(bgr[2] - rgb[0]) <= kTolerance;
}

// Polls the screen until the view's pixel shows the colour.
bool view_shows(int x, int y, const std::array<uint8_t, 3>& rgb) {
  return kvtest::pump_ui_until([&] { return close_to(kvtest::screen_pixel(kLeft + x, kTop + y), rgb); }, 20000);
}

TEST(ViewPicture, LetterboxedAtFitAndZoomedWithThePanClamped) {
  kvtest::LogCapture log;
  viewtest::ViewSession s(true);
  ASSERT_TRUE(s.ok);
  const std::vector<std::vector<uint8_t>> frames = kvtest::vp9_bars(1920, 1080, 3);
  ASSERT_EQ(frames.size(), 3u);
  s.connections.push_back(s.engine.picture_size.connect([&](int w, int h) {
    s.view.frameWidth = w;
    s.view.frameHeight = h;
  }));
  s.connections.push_back(s.engine.first_frame.connect([&](int, int) { s.view.pictureShown = true; }));
  s.view.frameWidth = 0;
  s.view.frameHeight = 0;
  size_t next = 0;
  auto send_picture = [&] { s.host.send(kvtest::video_packet(3, 1920, 1080, frames[next++ % frames.size()])); };
  send_picture();
  // The first frame is announced before the picture's size, and the two may
  // reach this thread in different batches.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return s.view.pictureShown && s.view.frameWidth != 0; }));
  EXPECT_EQ(s.view.frameWidth, 1920);

  const std::array<uint8_t, 3> black = kvtest::kBars[7];
  const std::array<uint8_t, 3> white = kvtest::kBars[0];
  // Picture rows 219 to 780 of the view; black above and below.
  for (int y : {219, 500, 780}) EXPECT_TRUE(view_shows(5, y, white)) << y;
  for (int y : {10, 216, 783, 990}) EXPECT_TRUE(view_shows(5, y, black)) << y;
  EXPECT_TRUE(view_shows(995, 500, black)) << "the last bar at the right edge";
  // For the gallery: the bars and the host's picture have no theme.
  kvtest::save_screen_shot(RECT{kLeft, kTop, kLeft + viewtest::kSide, kTop + viewtest::kSide},
                           L"session-picture-" + std::to_wstring(dpiForWindow(s.view.window)) + L".png");

  s.view.setZoomPan(2, 5000, 0);
  ASSERT_TRUE(log.wait_for("view transform zoom=2.00 pan=1420,0 view=1000x1000"));
  send_picture();
  // Host column 0 at view x 0; each bar 480 view pixels wide.
  EXPECT_TRUE(view_shows(5, 10, white)) << "the picture covers the view from the top";
  EXPECT_TRUE(view_shows(485, 500, kvtest::kBars[1]));

  s.view.setZoomPan(2, -5000, 0);
  send_picture();
  // The view's last column shows the host's last: the last bar fills the view's last 480 columns.
  EXPECT_TRUE(view_shows(280, 500, kvtest::kBars[6]));
  EXPECT_TRUE(view_shows(999, 500, black));
  EXPECT_TRUE(view_shows(5, 500, kvtest::kBars[5]));
}

}  // namespace
