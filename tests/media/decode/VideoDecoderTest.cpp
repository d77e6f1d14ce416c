/*
 * Feeds recorded and freshly encoded streams to a VideoDecoder and checks its pictures against
 * ffmpeg's raw output, or against the log lines and state flags that show which path ran. The
 * fifth argument of decode picks the codec: 1 goes with H.264 streams, 2 with HEVC and 3 with VP9.
 * H.264 is compared as NV12 luma and VP9 as BGRA, while HEVC runs on a fake decoder layer and is
 * checked by state only. The last tests call the NV12 copy and the transform query directly,
 * without a decoder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/decode/VideoDecoder.h"
#include "media/encode/VpxCodec.h"
#include "media/present/D3D11Presenter.h"
#include "media/mf/MfRuntime.h"
#include "support/D3DTestSupport.h"
#include "support/DecodeTestSupport.h"
#include "support/FakeDecoderLayer.h"
#include "support/LogCapture.h"
#include "support/MediaTestSupport.h"

using namespace kelvaron;
using namespace kvtest;

namespace {

// Tests declare this first, so that COM outlives the locals after it: they are destroyed in
// reverse order.
struct ComScope {
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
};

// ffmpeg's decode against ours, on luma: the same decoder maths must give
// the same bytes.
void expect_h264_luma_matches(ID3D11Device* device) {
  const std::vector<uint8_t> stream = decode_file("h264.h264");
  const std::vector<uint8_t> reference = decode_file("h264.yuv");
  // A failed ASSERT here leaves only this helper, and the calling test carries on with its own log
  // checks.
  ASSERT_FALSE(stream.empty()) << "decode fixtures missing";
  const auto units = split_access_units(stream, false);
  ASSERT_GE(units.size(), 10u);
  VideoDecoder decoder;
  if (device) decoder.set_device(device);
  std::vector<uint8_t> bgra;
  uint32_t stride = 0;
  size_t pictures = 0;
  // A 4:2:0 picture is a full luma plane and two quarter planes: 320 * 240 * 3 / 2 = 115200 bytes.
  const size_t frame_bytes = 320 * 240 * 3 / 2;
  for (const auto& unit : units) {
    // False also means that no picture is ready yet, so it is no failure here. The reference
    // position moves on only when a picture comes out.
    if (!decoder.decode(unit.data(), unit.size(), 320, 240, 1, &bgra, &stride)) continue;
    ASSERT_TRUE(decoder.nv12_valid()) << "the transform hands out memory even with a device manager";
    ASSERT_GE(decoder.nv12_stride(), 320u);
    const uint8_t* ours = decoder.nv12_bytes().data();
    const uint8_t* theirs = reference.data() + pictures * frame_bytes;
    // Must hold before the rows are compared, or a surplus picture would send memcmp past the end
    // of the reference.
    ASSERT_LE((pictures + 1) * frame_bytes, reference.size());
    // Compared row by row because our stride may exceed 320, while the reference rows are packed.
    for (uint32_t y = 0; y < 240; ++y)
      ASSERT_EQ(std::memcmp(ours + y * decoder.nv12_stride(), theirs + y * 320, 320), 0)
          << "picture " << pictures << " row " << y;
    ++pictures;
  }
  // Without this, a decoder that never gave a picture would pass, since the loop skips each false
  // result.
  EXPECT_GE(pictures, 1u) << "the decoder gives pictures after its latency";
}

}  // namespace

TEST(VideoDecoder, H264LumaEqualsFfmpegWithoutDevice) {
  ComScope com;
  LogCapture log;
  expect_h264_luma_matches(nullptr);
  // The line must appear exactly once for the whole stream, so a decoder reopened between units
  // fails too.
  EXPECT_EQ(log.count("H264 decoder 320x240 CPU"), 1u);
}

TEST(VideoDecoder, H264LumaEqualsFfmpegOnThePresentersDevice) {
  ComScope com;
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KelvaronTestDecodeWindow";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"decode", WS_POPUP, 0, 0, 320, 240, nullptr, nullptr,
                                wc.hInstance, nullptr);
  if (!window) GTEST_SKIP() << "no window (needs Xvfb)";
  {
    // The inner block ends the presenter variable and the log capture before DestroyWindow takes
    // away the attached window.
    auto presenter = D3D11Presenter::create();
    ASSERT_TRUE(presenter->attach(window, false));
    LogCapture log;
    expect_h264_luma_matches(presenter->device());
    EXPECT_EQ(log.count("H264 decoder 320x240 GPU(DXVA)"), 1u) << "the transform took the device manager";
  }
  DestroyWindow(window);
}

TEST(VideoDecoder, Vp9MatchesFfmpegAsBt601Limited) {
  for (const char* name : {"vp9_420", "vp9_444"}) {
    SCOPED_TRACE(name);
    const auto frames = read_ivf_frames(decode_file(std::string(name) + ".ivf"));
    const std::vector<uint8_t> yuv = decode_file(std::string(name) + ".yuv");
    ASSERT_FALSE(frames.empty()) << "decode fixtures missing";
    const bool full = std::string(name) == "vp9_444";
    const uint32_t w = 320, h = 240;
    // 4:4:4 keeps three full planes, 230400 bytes a picture; 4:2:0 takes half of that.
    const size_t frame_bytes = full ? w * h * 3 : w * h * 3 / 2;
    VideoDecoder decoder;
    std::vector<uint8_t> bgra;
    uint32_t stride = 0;
    int worst = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      // Each VP9 frame must give its picture at once, which is why the frame index i also finds
      // the picture in the reference.
      ASSERT_TRUE(decoder.decode(frames[i].data(), frames[i].size(), w, h, 3, &bgra, &stride));
      EXPECT_TRUE(decoder.vp9_mode());
      ASSERT_EQ(stride, w * 4);
      const uint8_t* f = yuv.data() + i * frame_bytes;
      // A step of three lands on odd and even rows and columns alike, so all positions within a 2
      // x 2 chroma block are tested with only a ninth of the pixels.
      for (uint32_t y = 0; y < h; y += 3)
        for (uint32_t x = 0; x < w; x += 3) {
          // Index of the chroma sample that covers the pixel, taken without interpolation. In
          // 4:2:0 the pixel (3, 3) uses sample 1 * 160 + 1 = 161.
          const size_t c = full ? y * w + x : (y / 2) * (w / 2) + x / 2;
          const size_t plane = full ? w * h : w * h / 4;
          // U follows the luma plane and V follows U, so V lies one chroma plane further on.
          // Limited range puts black at 16 and neutral chroma at 128.
          const double Y = f[y * w + x] - 16.0, U = f[w * h + c] - 128.0, V = f[w * h + plane + c] - 128.0;
          const double rgb[3] = {1.164 * Y + 1.596 * V, 1.164 * Y - 0.392 * U - 0.813 * V, 1.164 * Y + 2.017 * U};
          const uint8_t* p = bgra.data() + y * stride + x * 4;
          // BGRA holds blue first, so the bytes are reversed to line up with rgb.
          const uint8_t ours[3] = {p[2], p[1], p[0]};
          for (int k = 0; k < 3; ++k)
            worst = std::max(worst, std::abs(ours[k] - static_cast<int>(std::lround(std::clamp(rgb[k], 0.0, 255.0)))));
        }
    }
    // Two steps leave room for rounding. A full-range conversion would miss by far more: luma 16
    // would come out as 16 instead of 0.
    EXPECT_LE(worst, 2);
  }
}

TEST(VideoDecoder, Vp9SizeMustMatchTheMessage) {
  VpxCodec encoder;
  ASSERT_TRUE(encoder.open_encoder(1280, 720, 2000000, 30, false, false));
  const std::vector<uint8_t> picture = colour_bars(1280, 720);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(encoder.encode(picture.data(), 1280 * 4, &frame, nullptr));
  VideoDecoder decoder;
  std::vector<uint8_t> bgra;
  uint32_t stride = 0;
  LogCapture log;
  EXPECT_FALSE(decoder.decode(frame.data(), frame.size(), 1282, 720, 3, &bgra, &stride));
  EXPECT_EQ(log.count("vp9 frame 1280x720 does not match header 1282x720, dropped"), 1u);
  // Nothing has filled bgra before this call, so an empty vector shows that the refused frame
  // wrote no output.
  EXPECT_TRUE(bgra.empty());
  EXPECT_TRUE(decoder.decode(frame.data(), frame.size(), 1281, 720, 3, &bgra, &stride)) << "1281 counts as 1280";
  // The output has the size of the frame itself, not the 1281 of the call.
  EXPECT_EQ(bgra.size(), 1280u * 720 * 4);
  // An 8193-wide frame is refused before conversion: a damaged header is
  // simply not decodable.
  std::vector<uint8_t> broken = frame;
  broken.resize(broken.size() / 3);
  // The size passed is the right one again, so the refusal comes from the cut data and not from
  // the size check.
  EXPECT_FALSE(decoder.decode(broken.data(), broken.size(), 1280, 720, 3, &bgra, &stride));
}

TEST(VideoDecoder, HevcRunsNativelyAndFallsBackForTenBits) {
  ComScope com;
  TestDevice device;
  if (!device) GTEST_SKIP() << "no Direct3D 11 device (needs Xvfb)";
  const auto units = split_access_units(decode_file("hevc420.hevc"), true);
  const auto ten = split_access_units(decode_file("hevc10.hevc"), true);
  ASSERT_FALSE(units.empty() || ten.empty()) << "decode fixtures missing";
  FakeDecoderLayer layer;
  VideoDecoder decoder;
  // The decoder is given a pointer, so the layer is declared before it and outlives it.
  decoder.set_video_layer(&layer);
  decoder.set_device(device.device.get());
  std::vector<uint8_t> bgra;
  uint32_t stride = 0;
  for (const auto& unit : units) {
    ASSERT_TRUE(decoder.decode(unit.data(), unit.size(), 320, 240, 2, &bgra, &stride));
    EXPECT_TRUE(decoder.native());
    EXPECT_TRUE(decoder.gpu_output());
    EXPECT_NE(decoder.picture_texture(), nullptr);
    // The picture stays in a texture on this path, and no NV12 copy in memory is offered.
    EXPECT_FALSE(decoder.nv12_valid());
    EXPECT_EQ(decoder.output_width(), 320u);
  }
  // Capturing starts after the 8-bit units, so the count below covers only the switch to ten bits.
  LogCapture log;
  EXPECT_FALSE(decoder.decode(ten[0].data(), ten[0].size(), 320, 240, 2, &bgra, &stride))
      << "Wine has no HEVC transform to fall back to";
  EXPECT_EQ(log.count("native HEVC decoder unusable, falling back to Media Foundation"), 1u);
  EXPECT_TRUE(decoder.native_refused());
  EXPECT_FALSE(decoder.native());
  // A new device hand-over lets the native decoder try again.
  decoder.set_device(device.device.get());
  // The same device is handed over again: the call itself clears the refusal, not a change of
  // device.
  EXPECT_FALSE(decoder.native_refused());
  EXPECT_TRUE(decoder.decode(units[0].data(), units[0].size(), 320, 240, 2, &bgra, &stride));
  EXPECT_TRUE(decoder.native());
}

// Only a picture whose whole length is known is copied.
TEST(VideoDecoder, CopyNv12NeedsTheWholePicture) {
  ComScope com;
  ASSERT_TRUE(mf_acquire());
  const uint32_t w = 64, h = 32;
  // The length is what the buffer reports as filled. A 64 x 32 picture needs 3072 bytes, so 3071
  // is refused. With 3840 bytes and a useless hint, the stride is 3840 * 2 / 3 / 32 = 80.
  struct Case {
    DWORD length;
    uint32_t hint;
    bool copied;
    uint32_t stride;
  } cases[] = {
      {w * h * 3 / 2, w, true, w},
      {w * h * 3 / 2 - 1, w, false, 0},
      {0, w, false, 0},
      {80 * h * 3 / 2, 10, true, 80},  // a hint below the width: the stride comes from the length
  };
  for (const Case& c : cases) {
    IMFMediaBuffer* buffer = nullptr;
    // Room for 5120 bytes, above the longest case of 3840, because the current length may not
    // exceed the buffer's capacity.
    ASSERT_TRUE(SUCCEEDED(mf_functions().create_memory_buffer(80 * h * 2, &buffer)));
    buffer->SetCurrentLength(c.length);
    std::vector<uint8_t> bytes;
    uint32_t stride = 0;
    EXPECT_EQ(copy_nv12(buffer, w, h, c.hint, &bytes, &stride), c.copied) << c.length;
    if (c.copied) {
      EXPECT_EQ(stride, c.stride);
      EXPECT_EQ(bytes.size(), size_t{c.stride} * h * 3 / 2);
    }
    buffer->Release();
  }
  // Pairs with mf_acquire above; the startup count is expected to be zero in the next test.
  mf_release();
}

TEST(VideoDecoder, WineHasNoHevcTransform) {
  ComScope com;
  EXPECT_FALSE(hevc_mft_available());
  // The query must leave no Media Foundation startup open behind it.
  EXPECT_EQ(mf_startup_count(), 0);
}
