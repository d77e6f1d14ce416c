/*
 * Encodes BGRA pictures to JPEG and decodes them again to check size, colour and row layout, then
 * gives the decoder input that it must refuse or survive. Pictures are tightly packed with four
 * bytes per pixel, while the encoder's BGR form pads its rows to four bytes. Since JPEG is lossy,
 * colours are compared within a tolerance. Each test opens a COM scope before its first call,
 * because the imaging component needs COM on the calling thread.
 */
#include <gtest/gtest.h>

#include <objbase.h>
#include <wincodec.h>

#include <cstdlib>

#include "media/gpu/ComPtr.h"
#include "media/jpeg/Jpeg.h"

using namespace kelvaron;

namespace {

// It is the first local in each test, so it is destroyed last, after everything that was made
// while COM was running.
struct ComScope {
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
};

std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r) {
  // Widening w first makes the whole product size_t, so it is not computed in 32 bits.
  std::vector<uint8_t> p(size_t{w} * h * 4);
  for (size_t i = 0; i < p.size(); i += 4) p[i] = b, p[i + 1] = g, p[i + 2] = r, p[i + 3] = 255;
  return p;
}

// A PNG made by the same imaging component.
std::vector<uint8_t> png_bytes() {
  ComPtr<IWICImagingFactory> factory;
  CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                   factory.put_void());
  ComPtr<IStream> stream;
  // TRUE makes the stream own its memory and free it on release, so the bytes have to be copied
  // out before the stream goes away.
  CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
  ComPtr<IWICBitmapEncoder> encoder;
  factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put());
  encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
  ComPtr<IWICBitmapFrameEncode> frame;
  encoder->CreateNewFrame(frame.put(), nullptr);
  frame->Initialize(nullptr);
  frame->SetSize(2, 2);
  // SetPixelFormat takes a pointer because it may write back the format it chose, so the constant
  // is copied to a local first.
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  frame->SetPixelFormat(&format);
  std::vector<uint8_t> pixels = solid(2, 2, 1, 2, 3);
  frame->WritePixels(2, 8, 16, pixels.data());
  // The frame has to be committed before the encoder; the second commit completes the file in the
  // stream.
  frame->Commit();
  encoder->Commit();
  HGLOBAL memory = nullptr;
  GetHGlobalFromStream(stream.get(), &memory);
  STATSTG stat{};
  // The length comes from the stream because the memory block behind it may be larger than what
  // was written.
  stream->Stat(&stat, STATFLAG_NONAME);
  const uint8_t* bytes = static_cast<const uint8_t*>(GlobalLock(memory));
  std::vector<uint8_t> out(bytes, bytes + stat.cbSize.QuadPart);
  GlobalUnlock(memory);
  return out;
}

}  // namespace

TEST(Jpeg, RoundTripsKeepSizeColourAndRows) {
  ComScope com;
  std::vector<uint8_t> jpeg, back;
  uint32_t w = 0, h = 0;
  const std::vector<uint8_t> one = solid(1, 1, 30, 140, 220);
  ASSERT_TRUE(jpeg_encode(one.data(), 1, 1, 0.6f, &jpeg));
  ASSERT_GE(jpeg.size(), 2u);
  // FF D8 is the marker that begins a JPEG.
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  ASSERT_TRUE(jpeg_decode(jpeg.data(), jpeg.size(), &back, &w, &h));
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(h, 1u);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(back[c], one[c], 6);

  // Three pixels wide: 9 bytes of pixels and 3 of filler per BGR row, and
  // the picture comes back unsheared (every row alike, left dark, right light).
  std::vector<uint8_t> narrow(3 * 16 * 4);
  // Columns get the grey levels 0, 120 and 240, the same in every row, so a wrong row stride shows
  // up as rows that differ.
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c) narrow[(y * 3 + x) * 4 + c] = static_cast<uint8_t>(x * 120), narrow[(y * 3 + x) * 4 + 3] = 255;
  uint32_t stride = 0;
  const std::vector<uint8_t> bgr = bgra_to_bgr24(narrow.data(), 3, 16, &stride);
  EXPECT_EQ(stride, 12u);
  EXPECT_EQ(bgr.size(), 12u * 16);
  // Three pixels take 9 bytes, so byte 9 is the first filler byte. Byte 12 + 6 is the blue of the
  // third pixel in the second row, 2 x 120 = 240.
  EXPECT_EQ(bgr[9], 0);
  EXPECT_EQ(bgr[12 + 6], 240);
  ASSERT_TRUE(jpeg_encode(narrow.data(), 3, 16, 1.0f, &jpeg));
  ASSERT_TRUE(jpeg_decode(jpeg.data(), jpeg.size(), &back, &w, &h));
  ASSERT_EQ(w, 3u);
  ASSERT_EQ(h, 16u);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 3; ++x) EXPECT_NEAR(back[(y * 3 + x) * 4 + 1], back[x * 4 + 1], 8) << x << "," << y;
    // Compares green of the first and third pixel, 8 bytes apart. They started 240 apart, so a gap
    // above 100 leaves ample room for compression loss.
    EXPECT_LT(back[y * 12 + 1] + 100, back[y * 12 + 8 + 1]) << y;
  }
}

TEST(Jpeg, DecodeRefusesWhatIsNotASmallJpeg) {
  ComScope com;
  std::vector<uint8_t> jpeg, back;
  uint32_t w = 0, h = 0;
  // 1921 is one more than the widest picture the decoder takes. The encoder has no such limit, so
  // the refusal can be tested with an intact JPEG.
  const std::vector<uint8_t> wide = solid(1921, 100, 10, 20, 30);
  ASSERT_TRUE(jpeg_encode(wide.data(), 1921, 100, 0.6f, &jpeg));
  EXPECT_FALSE(jpeg_decode(jpeg.data(), jpeg.size(), &back, &w, &h)) << "1921 wide";
  const std::vector<uint8_t> png = png_bytes();
  ASSERT_GT(png.size(), 8u);
  EXPECT_FALSE(jpeg_decode(png.data(), png.size(), &back, &w, &h)) << "a PNG";
  const uint8_t three[] = {0xFF, 0xD8, 0xFF};
  EXPECT_FALSE(jpeg_decode(three, 3, &back, &w, &h));
  EXPECT_FALSE(jpeg_decode(nullptr, 100, &back, &w, &h));
  EXPECT_FALSE(jpeg_encode(wide.data(), 0, 100, 0.6f, &jpeg));
}

// Peer input: damaged pictures are refused or decoded, never a crash.
TEST(Jpeg, SurvivesSeededDamage) {
  ComScope com;
  std::vector<uint8_t> picture(64 * 48 * 4);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(jpeg_encode(picture.data(), 64, 48, 0.6f, &jpeg));
  // A fixed seed repeats the same damage on each run, so a failing round can be reproduced.
  uint32_t seed = 99;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 200; ++round) {
    // Each round starts from the intact JPEG, so damage does not add up from round to round.
    std::vector<uint8_t> damaged = jpeg;
    if (round % 3 == 0) damaged.resize(2 + next() % (damaged.size() - 2));
    for (int k = 0; k < 1 + round % 8; ++k) damaged[2 + next() % (damaged.size() - 2)] = static_cast<uint8_t>(next());
    std::vector<uint8_t> back;
    uint32_t w = 0, h = 0;
    // Both outcomes pass. When the decoder accepts a picture, its size must stay in range and
    // match the buffer, because damage can also hit the dimensions in the header.
    if (jpeg_decode(damaged.data(), damaged.size(), &back, &w, &h)) {
      EXPECT_GE(w, 1u);
      EXPECT_LE(w, 1920u);
      EXPECT_EQ(back.size(), size_t{w} * h * 4);
    }
  }
}
