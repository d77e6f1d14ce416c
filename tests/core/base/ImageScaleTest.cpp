#include <gtest/gtest.h>

#include <vector>

#include "core/base/ImageScale.h"

using namespace kelvaron;

namespace {

uint32_t alpha_of(uint32_t pixel) { return pixel >> 24; }
uint32_t rgb_of(uint32_t pixel) { return pixel & 0xFFFFFF; }

}  // namespace

TEST(ScaleArgbImage, MissingSourceOrSizesGiveEmptyOutput) {
  const uint32_t pixel = 0xFF123456;
  const struct {
    const uint32_t* src;
    int sw, sh, dw, dh;
  } cases[] = {
      {nullptr, 1, 1, 2, 2}, {&pixel, 0, 1, 2, 2}, {&pixel, 1, -1, 2, 2},
      {&pixel, 1, 1, 0, 2},  {&pixel, 1, 1, 2, 0}, {&pixel, 1, 1, -3, 2},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> out{1, 2, 3};
    scale_argb_image(c.src, c.sw, c.sh, c.dw, c.dh, out);
    EXPECT_TRUE(out.empty()) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
  }
}

TEST(ScaleArgbImage, OnePixelIsRepeated) {
  const uint32_t pixel = 0x80FF4020;
  std::vector<uint32_t> out;
  scale_argb_image(&pixel, 1, 1, 4, 4, out);
  EXPECT_EQ(out, std::vector<uint32_t>(16, pixel));
}

TEST(ScaleArgbImage, TransparentSourceGivesZerosWhateverItsColour) {
  const std::vector<uint32_t> src = {0x00FFFFFF, 0x00FF0000, 0x0000FF00, 0x000000FF, 0x00123456, 0x00ABCDEF};
  std::vector<uint32_t> out;
  scale_argb_image(src.data(), 3, 2, 7, 5, out);
  EXPECT_EQ(out, std::vector<uint32_t>(35, 0u));
}

TEST(ScaleArgbImage, OpaqueWhiteBesideTransparentBlackStaysWhite) {
  // A plain bilinear filter would blend in the black of the transparent
  // pixel and give a grey fringe.
  const std::vector<uint32_t> src = {0xFFFFFFFF, 0x00000000};
  std::vector<uint32_t> out;
  scale_argb_image(src.data(), 2, 1, 8, 2, out);
  ASSERT_EQ(out.size(), 16u);
  uint32_t last_alpha = 256;
  for (int x = 0; x < 8; ++x) {
    const uint32_t pixel = out[static_cast<size_t>(x)];
    EXPECT_EQ(pixel, out[static_cast<size_t>(8 + x)]);
    if (alpha_of(pixel) != 0) {
      EXPECT_EQ(rgb_of(pixel), 0xFFFFFFu) << x;
    }
    EXPECT_LE(alpha_of(pixel), last_alpha);
    last_alpha = alpha_of(pixel);
  }
  EXPECT_EQ(out[0], 0xFFFFFFFFu);
  EXPECT_GT(alpha_of(out[4]), 0u);
  EXPECT_LT(alpha_of(out[4]), 255u);
  EXPECT_EQ(out[7], 0u);
}

TEST(ScaleArgbImage, OpaqueSourceIsPlainBilinear) {
  // 2x1 -> 4x1: positions -0.25, 0.25, 0.75, 1.25 clamp and blend as
  // 0, 0.25, 0.75, 1 of the way from the first pixel to the second.
  const std::vector<uint32_t> src = {0xFF000000 | 0x0000C8, 0xFF000000 | 0xC80000};
  std::vector<uint32_t> out;
  scale_argb_image(src.data(), 2, 1, 4, 1, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{0xFF0000C8, 0xFF320096, 0xFF960032, 0xFFC80000}));

  // Halving averages each 2x2 block; the same size copies.
  const std::vector<uint32_t> block = {0xFF000000, 0xFF0000FF, 0xFF00FF00, 0xFFFF0000,
                                       0xFF101010, 0xFF101010, 0xFF101010, 0xFF101010};
  scale_argb_image(block.data(), 4, 2, 2, 1, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{0xFF080848, 0xFF484808}));
  scale_argb_image(block.data(), 4, 2, 4, 2, out);
  EXPECT_EQ(out, block);
}

TEST(ScaleArgbImage, HalfTransparentNeighboursWeighColourByAlpha) {
  // Red at alpha 255 beside blue at alpha 85: the midpoint has alpha 170 and
  // a colour three parts red to one part blue.
  const std::vector<uint32_t> src = {0xFFFF0000, 0x550000FF};
  std::vector<uint32_t> out;
  scale_argb_image(src.data(), 2, 1, 3, 1, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 0xFFFF0000u);
  EXPECT_EQ(out[1], 0xAABF0040u);
  EXPECT_EQ(out[2], 0x550000FFu);
}
