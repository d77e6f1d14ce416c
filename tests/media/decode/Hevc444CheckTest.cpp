/*
 * Checks the error measure that tells a full-chroma 4:4:4 HEVC decode from a subsampled one, and
 * the self-test built on it. The helpers make AYUV pictures of the clip, either from its computed
 * colours or from ffmpeg's stored decode. The plain test hands such pictures straight to
 * self_test_max_error. The fixture tests have a fake decoder layer write one into a real texture
 * array, so the hook that does this has to be installed before the self-test runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>

#include "media/decode/Hevc444Check.h"
#include "media/decode/HevcD3D11Decoder.h"
#include "support/D3DTestSupport.h"
#include "support/DecodeTestSupport.h"
#include "support/FakeDecoderLayer.h"
#include "support/LogCapture.h"

using namespace kelvaron;
using namespace kvtest;

namespace {

constexpr uint32_t kW = 256, kH = 192;

// The expected colour of a clip pixel, as bars444.py draws it.
std::array<uint8_t, 3> expected(uint32_t x, uint32_t y) {
  static const uint8_t palette[8][3] = {{0, 0, 0},   {255, 255, 255}, {128, 128, 128}, {255, 0, 0},
                                        {0, 255, 0}, {0, 0, 255},     {255, 255, 0},   {255, 0, 255}};
  // Sixteen rows alternate red and blue on every column. Only here do the two columns of an even
  // and odd pair differ, so this band is what shows lost chroma.
  if (y >= 136 && y < 152) return x % 2 == 0 ? std::array<uint8_t, 3>{255, 0, 0} : std::array<uint8_t, 3>{0, 0, 255};
  // Bars are 32 pixels wide and start one palette entry in: x = 0 gives white, and x = 224 wraps
  // to entry 0, black.
  const uint8_t* c = palette[(x / 32 + 1) % 8];
  return {c[0], c[1], c[2]};
}

// For each colour, the AYUV texel nearest to it by the BT.709 full-range
// definition Y = .2126 R + .7152 G + .0722 B, Cb = (B - Y) / 1.8556,
// Cr = (R - Y) / 1.5748, searched around the rounded value.
// (Truncating back to RGB leaves some colours one level off whatever the
// texel, so "perfect" is the best a texel can do.)
std::array<uint8_t, 4> best_texel(const std::array<uint8_t, 3>& rgb) {
  const double y = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
  const int y0 = static_cast<int>(y + 0.5);
  // 128 is the zero point of chroma and the extra half rounds. For pure red, y is 54.213, so y0 is
  // 54, u0 is 99 and v0 comes out near 256, which is why the search clamps before narrowing to a
  // byte.
  const int u0 = static_cast<int>((rgb[2] - y) / 1.8556 + 128.5);
  const int v0 = static_cast<int>((rgb[0] - y) / 1.5748 + 128.5);
  std::array<uint8_t, 4> best{};
  // Above the largest possible channel error of 255, so the first candidate is taken.
  int best_error = 1000;
  for (int dy = -8; dy <= 8; ++dy)
    for (int du = -8; du <= 8; ++du)
      for (int dv = -8; dv <= 8; ++dv) {
        const std::array<uint8_t, 4> t = {static_cast<uint8_t>(std::clamp(v0 + dv, 0, 255)),
                                          static_cast<uint8_t>(std::clamp(u0 + du, 0, 255)),
                                          static_cast<uint8_t>(std::clamp(y0 + dy, 0, 255)), 255};
        uint8_t out[3];
        ayuv_to_rgb(t.data(), 4, 0, 0, out);
        int e = 0;
        for (int c = 0; c < 3; ++c) e = std::max(e, std::abs(out[c] - rgb[c]));
        if (e < best_error) best_error = e, best = t;
      }
  return best;
}

// The clip has a handful of colours; each one's search runs once.
std::vector<uint8_t> perfect_picture(uint32_t pitch) {
  std::vector<uint8_t> ayuv(size_t{pitch} * kH);
  std::map<std::array<uint8_t, 3>, std::array<uint8_t, 4>> texels;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const std::array<uint8_t, 3> rgb = expected(x, y);
      auto found = texels.find(rgb);
      if (found == texels.end()) found = texels.emplace(rgb, best_texel(rgb)).first;
      std::copy(found->second.begin(), found->second.end(), ayuv.begin() + y * pitch + x * 4);
    }
  return ayuv;
}

// Frame `index` of ffmpeg's yuv444p decode of the clip as AYUV rows.
std::vector<uint8_t> ffmpeg_picture(uint32_t index, uint32_t pitch) {
  const std::vector<uint8_t> yuv = decode_file("clip444.yuv");
  std::vector<uint8_t> ayuv;
  const size_t plane = size_t{kW} * kH;
  // A file too short for the frame gives an empty picture, which the callers assert on. One frame
  // is 147456 bytes, so index 2 needs 442368.
  if (yuv.size() < plane * 3 * (index + 1)) return ayuv;
  const uint8_t* f = yuv.data() + plane * 3 * index;
  ayuv.assign(size_t{pitch} * kH, 0);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t* t = ayuv.data() + y * pitch + x * 4;
      // The file stores its planes as Y, Cb, Cr, while a texel is V, U, Y, alpha, so the planes
      // are read in reverse.
      t[0] = f[2 * plane + y * kW + x];
      t[1] = f[plane + y * kW + x];
      t[2] = f[y * kW + x];
      t[3] = 255;
    }
  return ayuv;
}

}  // namespace

TEST(Hevc444Check, ErrorMeasure) {
  const std::vector<uint8_t> perfect = perfect_picture(1024);
  EXPECT_LE(self_test_max_error(perfect.data(), 1024), 1);

  // A decoder that keeps one chroma sample per two columns smears the band.
  std::vector<uint8_t> subsampled = perfect;
  // Averages V and U over each column pair and leaves Y alone. In the flat bars both samples are
  // equal and (a + a + 1) / 2 gives a back, so just the red and blue band changes.
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; x += 2)
      for (int c = 0; c < 2; ++c) {
        uint8_t* a = subsampled.data() + y * 1024 + x * 4 + c;
        const uint8_t mean = static_cast<uint8_t>((a[0] + a[4] + 1) / 2);
        a[0] = a[4] = mean;
      }
  EXPECT_GT(self_test_max_error(subsampled.data(), 1024), 8);

  // 255 is the answer for input that cannot be measured: a pitch of 1020 is shorter than the 1024
  // bytes of a row.
  EXPECT_EQ(self_test_max_error(perfect.data(), 1020), 255);
  EXPECT_EQ(self_test_max_error(nullptr, 1024), 255);

  const std::vector<uint8_t> decoded = ffmpeg_picture(2, 1024);
  ASSERT_FALSE(decoded.empty()) << "decode fixtures missing";
  EXPECT_LE(self_test_max_error(decoded.data(), 1024), 8) << "ffmpeg's decode of the built-in clip";
}

class Hevc444SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!device_) GTEST_SKIP() << "no Direct3D 11 device (needs Xvfb)";
  }
  // The fake decodes by writing `picture` into the third picture's slice and
  // black into the others.
  void decode_into_slices(std::vector<uint8_t> picture) {
    auto record = layer_.record;
    ID3D11DeviceContext* context = device_.context.get();
    // The frame counter lives in the lambda and is not reset, so one installation serves one
    // self-test run.
    record->on_end_frame = [record, context, picture, frames = 0](UINT slice) mutable {
      ID3D11Texture2D* surfaces = record->created.back();
      D3D11_TEXTURE2D_DESC desc{};
      surfaces->GetDesc(&desc);
      std::vector<uint8_t> rows(size_t{desc.Width} * 4 * desc.Height, 0);
      // The surface can be larger than the picture, so rows are copied one at a time and placed at
      // the surface's own pitch.
      if (++frames == 3)
        for (uint32_t y = 0; y < kH; ++y)
          std::copy_n(picture.begin() + y * 1024, 1024, rows.begin() + size_t{y} * desc.Width * 4);
      // With one mip level the subresource index equals the slice, so the other slices keep their
      // contents.
      context->UpdateSubresource(surfaces, D3D11CalcSubresource(0, slice, 1), nullptr, rows.data(), desc.Width * 4, 0);
    };
  }
  TestDevice device_;
  FakeDecoderLayer layer_;
};

TEST_F(Hevc444SelfTest, PassesOnAFullChromaDecodeFromItsSlice) {
  const std::vector<uint8_t> decoded = ffmpeg_picture(2, 1024);
  ASSERT_FALSE(decoded.empty()) << "decode fixtures missing";
  decode_into_slices(decoded);
  LogCapture log;
  EXPECT_TRUE(hevc444_self_test_on(device_.device.get(), &layer_));
  EXPECT_EQ(log.count("hevc 4:4:4 self-test: max error"), 1u);
  ASSERT_EQ(layer_.record->frames.size(), 3u);
  // The other slices hold zeros, so a self-test that read slice 0 regardless would not see the
  // picture.
  EXPECT_NE(layer_.record->frames[2].slice, 0u) << "the third picture is read from its own slice";
  EXPECT_EQ(layer_.record->decoders.back().OutputFormat, DXGI_FORMAT_AYUV);
}

TEST_F(Hevc444SelfTest, FailsOnSubsampledChroma) {
  std::vector<uint8_t> picture = ffmpeg_picture(2, 1024);
  ASSERT_FALSE(picture.empty()) << "decode fixtures missing";
  // Each odd column takes V and U from the even column to its left. In the band the blue pixels
  // get red's chroma, while Y stays as decoded.
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 1; x < kW; x += 2)
      for (int c = 0; c < 2; ++c) picture[y * 1024 + x * 4 + c] = picture[y * 1024 + (x - 1) * 4 + c];
  decode_into_slices(picture);
  EXPECT_FALSE(hevc444_self_test_on(device_.device.get(), &layer_));
}

TEST_F(Hevc444SelfTest, NoProfileMeansNoDecoding) {
  layer_.record->profiles = {kHevcMainProfile};
  EXPECT_FALSE(hevc444_self_test_on(device_.device.get(), &layer_));
  EXPECT_EQ(layer_.record->begin_calls, 0);
  EXPECT_FALSE(hevc444_self_test()) << "Wine offers no video decoding";
}
