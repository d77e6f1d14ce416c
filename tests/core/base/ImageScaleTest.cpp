#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/base/ImageScale.h"

using namespace kelvaron;

namespace {

std::string hex(uint32_t pixel) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", pixel);
  return text;
}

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
  const uint32_t pixel = 0x80602010;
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

TEST(ScaleArgbImage, WhiteEdgeBesideTransparentStaysPremultipliedWhite) {
  // 2x1 -> 8x1: the edge fades out over the scaled pixels with every colour
  // channel equal to the alpha, so the fringe stays white instead of turning
  // grey or brighter than white.
  const struct {
    uint32_t edge;
    std::vector<uint32_t> want;
  } cases[] = {
      {0xFFFFFFFF, {0xFFFFFFFF, 0xFFFFFFFF, 0xDFDFDFDF, 0x9F9F9F9F, 0x60606060, 0x20202020, 0, 0}},
      {0x80808080, {0x80808080, 0x80808080, 0x70707070, 0x50505050, 0x30303030, 0x10101010, 0, 0}},
  };
  for (const auto& c : cases) {
    const std::vector<uint32_t> src = {c.edge, 0x00000000};
    std::vector<uint32_t> out;
    scale_argb_image(src.data(), 2, 1, 8, 1, out);
    ASSERT_EQ(out.size(), 8u);
    for (size_t x = 0; x < out.size(); ++x) {
      EXPECT_EQ(hex(out[x]), hex(c.want[x])) << "edge " << hex(c.edge) << ", x " << x;
    }
  }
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

TEST(ScaleArgbImage, HalfTransparentNeighboursBlendTheirPremultipliedChannels) {
  // Opaque red beside blue at alpha 85 (premultiplied 0x55000055), 2x1 ->
  // 4x1: the inner pixels lie a quarter and three quarters of the way across
  // and mix each channel in those shares, rounding to nearest.
  const std::vector<uint32_t> src = {0xFFFF0000, 0x55000055};
  std::vector<uint32_t> out;
  scale_argb_image(src.data(), 2, 1, 4, 1, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(hex(out[0]), "0xFFFF0000");
  EXPECT_EQ(hex(out[1]), "0xD5BF0015");
  EXPECT_EQ(hex(out[2]), "0x80400040");
  EXPECT_EQ(hex(out[3]), "0x55000055");
}
