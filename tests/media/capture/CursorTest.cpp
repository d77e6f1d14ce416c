// Pointer shapes from real cursor handles, the composition rules and the
// placement arithmetic.
#include <cstring>

#include "media/capture/CursorCapture.h"

namespace kelvaron {
namespace {

const uint8_t* px(const std::vector<uint8_t>& p, int w, int x, int y) { return &p[(static_cast<size_t>(y) * w + x) * 4]; }

TEST(CursorShape, AnInvertingMonochromeIBeamTurnsBlackWithAWhiteOutline) {
  // 32 x 32, the beam in column 15, rows 4..27: AND 1 and XOR 1 (inverting);
  // elsewhere AND 1 and XOR 0 (transparent).
  uint8_t and_mask[32 * 4], xor_mask[32 * 4];
  std::memset(and_mask, 0xFF, sizeof and_mask);
  std::memset(xor_mask, 0x00, sizeof xor_mask);
  for (int y = 4; y < 28; ++y) xor_mask[y * 4 + 1] |= 0x01;  // column 15: byte 1, bit 0
  HCURSOR beam = CreateCursor(GetModuleHandleW(nullptr), 15, 16, 32, 32, and_mask, xor_mask);
  ASSERT_NE(beam, nullptr);
  int32_t hx = 0, hy = 0, w = 0, h = 0;
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(read_cursor_shape(beam, &hx, &hy, &w, &h, &pixels));
  DestroyCursor(beam);
  EXPECT_EQ(hx, 15);
  EXPECT_EQ(hy, 16);
  ASSERT_EQ(w, 32);
  ASSERT_EQ(h, 32);
  for (int y = 4; y < 28; ++y) {
    const uint8_t* beam_px = px(pixels, w, 15, y);
    EXPECT_EQ(beam_px[0] | beam_px[1] | beam_px[2], 0) << y;
    EXPECT_EQ(beam_px[3], 255) << y;
    for (int x : {14, 16}) {
      const uint8_t* edge = px(pixels, w, x, y);
      EXPECT_EQ(edge[0] & edge[1] & edge[2], 255) << x << "," << y;
      EXPECT_EQ(edge[3], 230) << x << "," << y;
    }
  }
  EXPECT_EQ(px(pixels, w, 15, 3)[3], 230);  // above the beam
  EXPECT_EQ(px(pixels, w, 5, 10)[3], 0);    // far away: transparent
}

TEST(CursorShape, ComposesMaskedAndMonochromeRules) {
  // Masked colour pointer, 3 x 1: inverting, transparent beside it, plain colour.
  const uint8_t colour[] = {200, 100, 50, 0, 0, 0, 0, 0, 10, 20, 30, 0};
  const uint8_t mask[] = {255, 255, 255, 0, 255, 255, 255, 0, 0, 0, 0, 0};
  std::vector<uint8_t> out;
  compose_masked_cursor(colour, mask, 3, 1, &out);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()),
            (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 230, 10, 20, 30, 255}));

  // Monochrome 4 x 1: A&X inverting, A only beside it, X only (white), neither (black).
  const uint8_t a[] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t x[] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  compose_mono_cursor(a, x, 4, 1, &out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 230, 255, 255, 255, 255, 0, 0, 0, 255}));
}

TEST(CursorShape, AColourPointerWithoutAlphaAndAMismatchedMaskIsOpaqueWhereNotBlack) {
  // Wine's cursor objects always come back with alpha, so the bitmaps are given directly.
  const int w = 16, h = 16;
  std::vector<uint8_t> colour(w * h * 4, 0);
  for (int y = 4; y < 12; ++y)
    for (int x = 4; x < 12; ++x) colour[(y * w + x) * 4] = 0x40, colour[(y * w + x) * 4 + 1] = 0x80;
  std::vector<uint8_t> low_mask(w * 8 * 4, 0);
  std::vector<uint8_t> shape;
  int32_t sw = 0, sh = 0;
  ASSERT_TRUE(compose_cursor_shape(&colour, w, h, &low_mask, w, 8, &shape, &sw, &sh));
  EXPECT_EQ(sw, w);
  EXPECT_EQ(sh, h);
  EXPECT_EQ(px(shape, w, 6, 6)[3], 255);
  EXPECT_EQ(px(shape, w, 6, 6)[0], 0x40);
  EXPECT_EQ(px(shape, w, 1, 1)[3], 0);
  // Without a mask too; with a fitting mask the masked rules apply.
  ASSERT_TRUE(compose_cursor_shape(&colour, w, h, nullptr, 0, 0, &shape, &sw, &sh));
  EXPECT_EQ(px(shape, w, 1, 1)[3], 0);
  std::vector<uint8_t> fitting(w * h * 4, 0);
  ASSERT_TRUE(compose_cursor_shape(&colour, w, h, &fitting, w, h, &shape, &sw, &sh));
  EXPECT_EQ(px(shape, w, 1, 1)[3], 255);  // mask clear: the colour as it is, opaque
  // A monochrome mask one row high is refused.
  EXPECT_FALSE(compose_cursor_shape(nullptr, 0, 0, &fitting, w, 1, &shape, &sw, &sh));
}

TEST(CursorShape, AnInvisiblePointerIsRefused) {
  uint8_t and_mask[32 * 4], xor_mask[32 * 4];
  std::memset(and_mask, 0xFF, sizeof and_mask);
  std::memset(xor_mask, 0, sizeof xor_mask);
  HCURSOR blank = CreateCursor(GetModuleHandleW(nullptr), 0, 0, 32, 32, and_mask, xor_mask);
  ASSERT_NE(blank, nullptr);
  int32_t hx, hy, w, h;
  std::vector<uint8_t> pixels;
  EXPECT_FALSE(read_cursor_shape(blank, &hx, &hy, &w, &h, &pixels));
  DestroyCursor(blank);
  EXPECT_TRUE(read_cursor_shape(LoadCursorW(nullptr, IDC_ARROW), &hx, &hy, &w, &h, &pixels));
}

TEST(CursorPlacement, ClipsAtThePictureEdgesWithoutScalingTheImage) {
  struct Case {
    RECT rect;
    int pw, ph;
    POINT screen;
    int hot_x, hot_y, iw, ih;
    bool ok;
    int x, y, clip_x, clip_y, dw, dh;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, 1920, 1080, {1910, 1070}, 0, 0, 32, 32, true, 1910, 1070, 1910, 1070, 10, 10},
      {{0, 0, 1920, 1080}, 1920, 1080, {5, 3}, 10, 10, 32, 32, true, -5, -7, 0, 0, 27, 25},
      {{0, 0, 3840, 2160}, 1920, 1080, {1000, 1000}, 0, 0, 48, 48, true, 500, 500, 500, 500, 48, 48},
      {{100, 0, 2020, 1080}, 1920, 1080, {50, 10}, 0, 0, 32, 32, false, -50, 10, 0, 10, -18, 32},
      {{0, 0, 0, 1080}, 1920, 1080, {5, 5}, 0, 0, 32, 32, false, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    LocatedCursor out;
    const bool ok = place_cursor(c.rect, c.pw, c.ph, c.screen, c.hot_x, c.hot_y, c.iw, c.ih, &out);
    EXPECT_EQ(ok, c.ok) << c.screen.x << "," << c.screen.y;
    if (!c.ok) continue;
    EXPECT_EQ(out.x, c.x);
    EXPECT_EQ(out.y, c.y);
    EXPECT_EQ(out.clip_x, c.clip_x);
    EXPECT_EQ(out.clip_y, c.clip_y);
    EXPECT_EQ(out.draw_width, c.dw) << c.screen.x;
    EXPECT_EQ(out.draw_height, c.dh) << c.screen.y;
  }
}

HCURSOR cursor_now() {
  CURSORINFO info{};
  info.cbSize = sizeof info;
  return GetCursorInfo(&info) ? info.hCursor : nullptr;
}

TEST(CursorCapture, ReportsTheShapeOnceAndThePositionInPicturePixels) {
  CursorCapture capture;
  CursorShot shot;
  EXPECT_FALSE(capture.capture(RECT{0, 0, 1920, 1080}, 1, 1080, 0, &shot));
  EXPECT_FALSE(capture.capture(RECT{0, 0, 1920, 1080}, 960, 540, 0, nullptr));
  SetCursorPos(300, 200);
  // The pointer's shape belongs to whatever window lies under it, and other
  // test programs open and close windows on the same screen: "unchanged" is
  // only asked for while the pointer kept the handle the first capture read.
  const HCURSOR first = cursor_now();
  ASSERT_TRUE(capture.capture(RECT{0, 0, 1920, 1080}, 960, 540, 1000, &shot));
  EXPECT_TRUE(shot.visible);
  EXPECT_TRUE(shot.changed);
  EXPECT_GT(shot.width, 0);
  EXPECT_EQ(shot.pixels.size(), static_cast<size_t>(shot.width) * shot.height * 4);
  ASSERT_TRUE(capture.capture(RECT{0, 0, 1920, 1080}, 960, 540, 1100, &shot));
  if (cursor_now() == first) {
    EXPECT_FALSE(shot.changed);  // same shape within the second
  }
  EXPECT_TRUE(shot.visible);
  ASSERT_TRUE(capture.capture(RECT{0, 0, 1920, 1080}, 960, 540, 2200, &shot));
  if (cursor_now() == first) {
    EXPECT_FALSE(shot.changed);  // re-read after a second, but unchanged
  }
}

}  // namespace
}  // namespace kelvaron
