// The CPU colour conversions: known colours, the band rules and the bounds of
// what is written and read.
#include <cstring>

#include "media/convert/ColourConvert.h"

namespace kelvaron {
namespace {

std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint32_t stride = 0) {
  if (!stride) stride = w * 4;
  std::vector<uint8_t> p(static_cast<size_t>(stride) * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* q = &p[y * stride + x * 4];
      q[0] = b, q[1] = g, q[2] = r, q[3] = 0;
    }
  return p;
}

TEST(BgraToNv12, ConvertsKnownColoursFullRangeBt709) {
  struct Case {
    uint8_t r, g, b;
    uint8_t y, u, v;
  };
  const Case cases[] = {
      {255, 255, 255, 254, 128, 128},
      {0, 0, 0, 0, 128, 128},
      {255, 0, 0, 54, 99, 255},
      {0, 255, 0, 182, 29, 12},
      {0, 0, 255, 18, 255, 116},
  };
  for (const Case& c : cases) {
    const auto picture = solid(4, 4, c.r, c.g, c.b);
    std::vector<uint8_t> nv12(4 * 4 * 3 / 2, 0x55);
    bgra_to_nv12(4, 4, 16, picture.data(), 0, 4, nv12.data());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(nv12[i], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    for (int i = 16; i < 24; i += 2) {
      EXPECT_EQ(nv12[i], c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      EXPECT_EQ(nv12[i + 1], c.v) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
  }
}

TEST(BgraToNv12, AveragesChromaOverEachTwoByTwoBlock) {
  // Left column white, right column black: B, G, R average to (510 + 2) >> 2 = 128.
  std::vector<uint8_t> picture = solid(2, 2, 0, 0, 0);
  for (int y = 0; y < 2; ++y) std::memset(&picture[y * 8], 255, 3);
  std::vector<uint8_t> nv12(6);
  bgra_to_nv12(2, 2, 8, picture.data(), 0, 2, nv12.data());
  EXPECT_EQ(nv12[0], 254);
  EXPECT_EQ(nv12[1], 0);
  EXPECT_EQ(nv12[4], 128);
  EXPECT_EQ(nv12[5], 128);
}

TEST(BgraToNv12, WritesOnlyTheWidenedBandInsideTheEvenPicture) {
  struct Case {
    uint32_t height, first, end;
    uint32_t written_first, written_end;  // luma rows expected to change
  };
  const Case cases[] = {
      {16, 5, 9, 4, 10},    // first rounded down, end rounded up
      {16, 12, 40, 12, 16}, // end past the picture stops at H2
      {15, 0, 15, 0, 14},   // odd height: the last row is left out
      {16, 9, 9, 8, 10},    // an empty band still covers its row pair
      {16, 10, 4, 0, 0},    // first after end: nothing
      {16, 20, 30, 0, 0},   // wholly below the picture
  };
  const uint32_t w = 8, pad_w = 9;  // odd width, padded stride
  for (const Case& c : cases) {
    const uint32_t stride = pad_w * 4;
    const auto picture = solid(pad_w, c.height, 255, 0, 0, stride);
    const uint32_t h2 = c.height & ~1u;
    // A guard area after the NV12 buffer must stay untouched.
    std::vector<uint8_t> nv12(w * h2 * 3 / 2 + 64, 0x55);
    bgra_to_nv12(pad_w, c.height, stride, picture.data(), c.first, c.end, nv12.data());
    for (uint32_t y = 0; y < h2; ++y) {
      const bool inside = y >= c.written_first && y < c.written_end;
      EXPECT_EQ(nv12[y * w], inside ? 54 : 0x55) << "luma row " << y << " band " << c.first << ".." << c.end;
      EXPECT_EQ(nv12[y * w + w - 1], inside ? 54 : 0x55);
    }
    for (uint32_t y = 0; y < h2 / 2; ++y) {
      const bool inside = 2 * y >= c.written_first && 2 * y < c.written_end;
      EXPECT_EQ(nv12[w * h2 + y * w], inside ? 99 : 0x55) << "chroma row " << y;
    }
    for (size_t i = w * h2 * 3 / 2; i < nv12.size(); ++i) ASSERT_EQ(nv12[i], 0x55) << "guard byte " << i;
  }
}

TEST(CropBgra, CutsToTheVisibleEvenSize) {
  std::vector<uint8_t> picture(static_cast<size_t>(1920) * 4 * 1088);
  for (size_t r = 0; r < 1088; ++r) picture[r * 7680] = static_cast<uint8_t>(r);
  uint32_t stride = 0;
  ASSERT_TRUE(crop_bgra(1920, 1088, 7680, &picture, 1920, 1080, &stride));
  EXPECT_EQ(stride, 7680u);
  ASSERT_EQ(picture.size(), 7680u * 1080);
  EXPECT_EQ(picture[1079 * 7680], static_cast<uint8_t>(1079));

  // 1919 visible pixels give 1918 per row; rows are packed.
  std::vector<uint8_t> odd(static_cast<size_t>(8000) * 6);
  for (size_t r = 0; r < 6; ++r) odd[r * 8000 + 4] = static_cast<uint8_t>(10 + r);
  ASSERT_TRUE(crop_bgra(1920, 6, 8000, &odd, 1919, 5, &stride));
  EXPECT_EQ(stride, 1918u * 4);
  ASSERT_EQ(odd.size(), 1918u * 4 * 4);
  EXPECT_EQ(odd[3 * 1918 * 4 + 4], 13);

  // Equal sizes only report the stride.
  std::vector<uint8_t> same(64 * 4, 7);
  ASSERT_TRUE(crop_bgra(8, 4, 64, &same, 8, 4, &stride));
  EXPECT_EQ(stride, 64u);
  EXPECT_EQ(same.size(), 256u);
}

TEST(CropBgra, LeavesThePictureAloneWhenItCannotBeCut) {
  struct Case {
    uint32_t width, height, stride, visible_width, visible_height;
    size_t bytes;
  };
  const Case cases[] = {
      {1, 8, 64, 1, 8, 512},       // size 1
      {16, 16, 64, 16, 1, 1024},   // visible height 1
      {16, 16, 32, 12, 8, 1024},   // stride shorter than a visible row
      {16, 16, 64, 8, 8, 64 * 7},  // vector shorter than the 8 rows it would read
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> picture(c.bytes, 3);
    uint32_t stride = 12345;
    EXPECT_FALSE(crop_bgra(c.width, c.height, c.stride, &picture, c.visible_width, c.visible_height, &stride));
    EXPECT_EQ(picture.size(), c.bytes);
    EXPECT_EQ(stride, 12345u);
  }
  EXPECT_FALSE(crop_bgra(16, 16, 64, nullptr, 8, 8, nullptr));
  // The shortest vector that holds the rows read is enough.
  std::vector<uint8_t> tight(64 * 7 + 32, 3);
  EXPECT_TRUE(crop_bgra(16, 16, 64, &tight, 8, 8, nullptr));
  EXPECT_EQ(tight.size(), 8u * 4 * 8);
}

}  // namespace
}  // namespace kelvaron
