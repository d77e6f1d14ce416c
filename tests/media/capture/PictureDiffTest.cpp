// The changed region of a GDI picture against the picture before it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/capture/PictureDiff.h"

namespace kelvaron {
namespace {

struct Change {
  uint32_t x, y;  // a pixel whose green byte changes
};

// Stride is in bytes, the rest in pixels. Expected rectangles are listed top to bottom, since the
// test compares them by index; right and bottom are exclusive and stop at the picture's edge, so
// pixel (199, 99) of 200 x 100 gives 192..200 by 96..100. An empty list with whole false means
// nothing changed.
struct DiffCase {
  const char* name;
  uint32_t width, height, stride;
  std::vector<Change> changes;
  bool whole;
  std::vector<RECT> rects;
};

TEST(PictureDiff, FindsTheChangedBandsAndColumns) {
  const DiffCase cases[] = {
      {"identical", 200, 100, 800, {}, false, {}},
      {"one pixel, out to its macroblock", 200, 100, 800, {{37, 50}}, false, {{32, 48, 48, 64}}},
      {"the last pixel of a ragged picture", 200, 100, 800, {{199, 99}}, false, {{192, 96, 200, 100}}},
      {"the first pixel", 200, 100, 800, {{0, 0}}, false, {{0, 0, 16, 16}}},
      {"adjacent bands join, columns widen", 200, 100, 800, {{20, 10}, {150, 20}}, false, {{16, 0, 160, 32}}},
      {"an unchanged band parts them", 200, 100, 800, {{20, 10}, {20, 40}}, false, {{16, 0, 32, 16}, {16, 32, 32, 48}}},
      {"two spots in one row", 200, 100, 800, {{5, 70}, {180, 70}}, false, {{0, 64, 192, 80}}},
      {"padding past the row is not compared", 200, 100, 832, {}, false, {}},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> before(size_t{c.stride} * c.height, 0x40);
    std::vector<uint8_t> after = before;
    // XOR with 0xFF guarantees a different byte whatever the fill. Pixel (37, 50) at stride 800 is
    // byte 50 * 800 + 37 * 4 + 1 = 40149.
    for (const Change& p : c.changes) after[size_t{p.y} * c.stride + size_t{p.x} * 4 + 1] ^= 0xFF;
    // Only the 832-byte stride gets here: its rows hold 800 bytes of pixels, so byte 800 differs
    // between the buffers without belonging to the picture.
    if (c.stride > c.width * 4) after[size_t{c.width} * 4] = 0x99;  // in the first row's padding
    const DirtyRegion region = diff_pictures(before.data(), after.data(), c.width, c.height, c.stride);
    EXPECT_EQ(region.whole, c.whole);
    // Must stop the test on a mismatch, because the loop below indexes both lists.
    ASSERT_EQ(region.rects.size(), c.rects.size());
    for (size_t i = 0; i < c.rects.size(); ++i) {
      EXPECT_EQ(region.rects[i].left, c.rects[i].left) << i;
      EXPECT_EQ(region.rects[i].top, c.rects[i].top) << i;
      EXPECT_EQ(region.rects[i].right, c.rects[i].right) << i;
      EXPECT_EQ(region.rects[i].bottom, c.rects[i].bottom) << i;
    }
  }
}

TEST(PictureDiff, WholeWhenItCannotCompareOrTheRectanglesRunOut) {
  std::vector<uint8_t> a(64 * 4 * 64, 0), b = a;
  EXPECT_TRUE(diff_pictures(nullptr, b.data(), 64, 64, 256).whole);
  EXPECT_TRUE(diff_pictures(a.data(), b.data(), 64, 0, 256).whole);
  EXPECT_TRUE(diff_pictures(a.data(), b.data(), 64, 64, 200).whole);  // rows shorter than the picture

  // Every other band changed: 65 runs in 130 bands.
  const uint32_t w = 32, h = 130 * 16;
  std::vector<uint8_t> tall(size_t{w} * 4 * h, 0), changed = tall;
  // Touches the first byte of bands 0, 2, ... 128; the equal band between each pair keeps the runs
  // from joining.
  for (uint32_t band = 0; band < 130; band += 2) changed[size_t{band} * 16 * w * 4] = 1;
  const DirtyRegion region = diff_pictures(tall.data(), changed.data(), w, h, w * 4);
  EXPECT_TRUE(region.whole);
  EXPECT_TRUE(region.rects.empty());
  // 64 runs still fit.
  changed[size_t{128} * 16 * w * 4] = 0;
  // With band 128 equal again, bands 0 to 126 leave 64 separate runs, one rectangle each.
  EXPECT_EQ(diff_pictures(tall.data(), changed.data(), w, h, w * 4).rects.size(), 64u);
}

}  // namespace
}  // namespace kelvaron
