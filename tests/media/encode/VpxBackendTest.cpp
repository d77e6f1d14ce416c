// The VP9 backend against real libvpx: every picture decodes back, the
// configuration follows the bitrate, cap and frame-rate rules, the active map
// follows the dirty rectangles, and the streams are handed to Debian's
// ffprobe and ffmpeg by the reader check that runs after this executable.
#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cstring>

#include "core/base/Text.h"
#include "media/encode/KeyFrame.h"
#include "media/encode/VpxBackend.h"
#include "support/LogCapture.h"
#include "support/MediaTestSupport.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

// 320 x 240 makes a grid of 20 x 15 blocks of 16 pixels, which the active map tests below count
// on.
constexpr int kW = 320;
constexpr int kH = 240;

// The bitrate is in bits per second, while the encoder's own target, checked further down, is in
// kilobits. The flags and is_444 are set apart, so a test can ask for 4:4:4 without the matching
// capability.
EncoderConfig config(uint32_t flags, bool is_444, uint32_t bitrate = 2000000, uint32_t fps = 30) {
  EncoderConfig c;
  c.width = kW;
  c.height = kH;
  c.bitrate = bitrate;
  c.fps = fps;
  c.flags = flags;
  c.is_444 = is_444 ? 1 : 0;
  return c;
}

// Decodes VP9 frames with libvpx and converts the last picture to BGRA
// (BT.601 limited range, as pictures decoded on the CPU are shown).
class Vp9Decoder {
 public:
  Vp9Decoder() { ok_ = vpx_codec_dec_init(&ctx_, vpx_codec_vp9_dx(), nullptr, 0) == VPX_CODEC_OK; }
  ~Vp9Decoder() {
    // Only a context that was initialised may be destroyed.
    if (ok_) vpx_codec_destroy(&ctx_);
  }
  // Frames must come in encoding order, because inter pictures build on the ones before. Each
  // success overwrites the public fields, so they describe the latest picture.
  bool decode(const std::vector<uint8_t>& frame) {
    if (!ok_ || vpx_codec_decode(&ctx_, frame.data(), static_cast<unsigned>(frame.size()), nullptr, 0) != VPX_CODEC_OK)
      return false;
    // A null iterator starts at the first picture, and only that one is taken. The image belongs
    // to the codec context and lasts only until the next decode, so it is converted right here.
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t* image = vpx_codec_get_frame(&ctx_, &iter);
    if (!image) return false;
    fmt = image->fmt;
    width = static_cast<int>(image->d_w);
    height = static_cast<int>(image->d_h);
    bgra.assign(static_cast<size_t>(width) * height * 4, 0);
    // What libyuv calls ARGB lies in memory as B, G, R, A, which is the order bar_error reads.
    auto convert = fmt == VPX_IMG_FMT_I444 ? libyuv::I444ToARGB : libyuv::I420ToARGB;
    return convert(image->planes[0], image->stride[0], image->planes[1], image->stride[1], image->planes[2],
                   image->stride[2], bgra.data(), width * 4, width, height) == 0;
  }
  // Largest channel difference from the bars at the centre of each bar on `row`.
  int bar_error(int row) const {
    int worst = 0;
    for (int i = 0; i < 8; ++i) {
      // Centre of bar i out of eight: at width 320 the bars are 40 wide and the samples fall at
      // 20, 60 and so on to 300, away from the blurred edges.
      const int x = width * (2 * i + 1) / 16;
      const uint8_t* p = &bgra[(static_cast<size_t>(row) * width + x) * 4];
      // The bars are listed as R, G, B and the pixel is B, G, R, hence the index 2 - c.
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(p[2 - c] - kvtest::kBars[i][c]));
    }
    return worst;
  }

  vpx_img_fmt_t fmt = VPX_IMG_FMT_NONE;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;

 private:
  vpx_codec_ctx_t ctx_{};
  bool ok_ = false;
};

// The bars with a small white square that moves along the top.
std::vector<uint8_t> moving_picture(int index) {
  std::vector<uint8_t> p = kvtest::colour_bars(kW, kH);
  // The square moves 8 pixels a picture and starts over after 38 pictures, as 38 * 8 = 304. It
  // covers only rows 0 to 15, so the bars at row 200 stay untouched.
  const int left = (index * 8) % (kW - 16);
  for (int y = 0; y < 16; ++y)
    for (int x = left; x < left + 16; ++x) std::memset(&p[(static_cast<size_t>(y) * kW + x) * 4], 0x80, 3);
  return p;
}

TEST(VpxBackend, EncodesPicturesThatDecodeBackInBothChromaFormats) {
  struct Case {
    bool is_444;
    uint32_t flags;
    vpx_img_fmt_t fmt;
    uint8_t key_byte;
    uint8_t inter_byte;
    const char* file;
    int profile;
  };
  // The first byte of a frame carries the marker, the profile and the frame type. Key and inter
  // differ in bit 0x04, and 4:4:4 sets 0x20 for profile 1.
  const Case cases[] = {
      {false, kCapVp9, VPX_IMG_FMT_I420, 0x83, 0x87, "vp9_bars_i420", 0},
      {true, kCapVp9 | kCapVp9_444, VPX_IMG_FMT_I444, 0xA3, 0xA7, "vp9_bars_i444", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    VpxBackend backend;
    ASSERT_TRUE(backend.open(config(c.flags, c.is_444, 3000000)));
    EXPECT_EQ(backend.is_444(), c.is_444);
    EXPECT_EQ(backend.codec(), FrameCodec::Vp9);
    // A newly opened session owes a key frame, and the first encode below pays it.
    EXPECT_TRUE(backend.key_frame_pending());
    Vp9Decoder decoder;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 30; ++i) {
      const std::vector<uint8_t> picture = moving_picture(i);
      // Filled beforehand to show that encode replaces old contents: a leftover 1 in front would
      // fail the check of the first byte.
      std::vector<uint8_t> out{1, 2, 3};
      ASSERT_EQ(backend.encode(picture.data(), kW * 4, &out, nullptr), kEncodeDone) << i;
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out[0], i == 0 ? c.key_byte : c.inter_byte) << i;
      EXPECT_EQ(is_key_frame(FrameCodec::Vp9, out.data(), out.size()), i == 0) << i;
      EXPECT_FALSE(backend.key_frame_pending());
      ASSERT_TRUE(decoder.decode(out)) << i;
      frames.push_back(out);
    }
    EXPECT_EQ(decoder.fmt, c.fmt);
    EXPECT_EQ(decoder.width, kW);
    EXPECT_EQ(decoder.height, kH);
    // Checked on the last of the 30 pictures, so errors that build up over the inter pictures
    // count as well.
    EXPECT_LE(decoder.bar_error(200), 12);

    const std::wstring dir = kvtest::media_out_dir();
    if (dir.empty()) continue;  // run outside CTest: no reader check follows
    const std::wstring base = dir + L"\\" + utf8_to_wide(c.file);
    ASSERT_TRUE(kvtest::write_ivf(base + L".ivf", kW, kH, 30, frames));
    // Tells the reader check what to find in the stream: the profile, size and frame count, and
    // the same row and tolerance as used above.
    const std::string expect = std::string("{\"kind\":\"vp9-ivf\",\"file\":\"") + c.file +
                               ".ivf\",\"profile\":" + std::to_string(c.profile) + ",\"width\":" +
                               std::to_string(kW) + ",\"height\":" + std::to_string(kH) + ",\"frames\":" +
                               std::to_string(frames.size()) + ",\"bar_row\":200,\"tolerance\":12}";
    ASSERT_TRUE(kvtest::write_file(base + L".expect.json", expect));
  }
}

TEST(VpxBackend, RefusesWhatTheControllerCannotDecode) {
  VpxBackend backend;
  EXPECT_FALSE(backend.open(config(0, false)));            // no VP9 bit
  EXPECT_FALSE(backend.open(config(kCapVp9, true)));       // 4:4:4 without 0x4
  EXPECT_FALSE(backend.open(config(kCapVp9_444, true)));   // 0x4 alone
  std::vector<uint8_t> out;
  const std::vector<uint8_t> picture = kvtest::colour_bars(kW, kH);
  // No open has succeeded so far, so encode has no session and must report an error.
  EXPECT_EQ(backend.encode(picture.data(), kW * 4, &out, nullptr), kEncodeError);

  EncoderConfig tiny = config(kCapVp9, false);
  // The flags are ones that open accepts at full size, so the width alone causes the refusal.
  tiny.width = 15;
  EXPECT_FALSE(backend.open(tiny));
}

TEST(VpxBackend, LogsTheSessionAndKeepsTheBitrateFloor) {
  kvtest::LogCapture log;
  VpxBackend backend;
  // 150 kbps is below the floor and becomes 200.
  ASSERT_TRUE(backend.open(config(kCapVp9 | kCapVp9_444, true, 150000)));
  EXPECT_EQ(log.count("VP9 I444 320x240 @ 200 kbps 30 fps"), 1u);
  EXPECT_EQ(backend.state().config.rc_target_bitrate, 200u);
  EXPECT_EQ(backend.state().config.g_profile, 1u);
  EXPECT_EQ(backend.state().config.rc_min_quantizer, 0u);
  // 240 pictures are eight seconds at 30 fps.
  EXPECT_EQ(backend.state().config.kf_max_dist, 240u);

  // Opened again without a close in between: the new session replaces the old one. The lowest
  // quantiser follows the chroma format, 0 for 4:4:4 above and 4 for 4:2:0 here.
  ASSERT_TRUE(backend.open(config(kCapVp9, false, 0, 0)));  // fps 0 becomes 30
  EXPECT_EQ(log.count("VP9 I420 320x240 @ 200 kbps 30 fps"), 1u);
  EXPECT_EQ(backend.state().config.rc_min_quantizer, 4u);
}

TEST(VpxBackend, ReconfiguresTheBitrateAndTheFrameRateInPlace) {
  kvtest::LogCapture log;
  VpxBackend backend;
  ASSERT_TRUE(backend.open(config(kCapVp9, false, 2000000, 30)));
  const std::vector<uint8_t> picture = kvtest::colour_bars(kW, kH);
  std::vector<uint8_t> out;
  ASSERT_EQ(backend.encode(picture.data(), kW * 4, &out, nullptr), kEncodeDone);

  // Twice the frame rate at 3 Mbps: the same bits a picture as 1.5 Mbps at
  // the 30 ticks a second the encoder was opened with, and no key frame.
  ASSERT_TRUE(backend.reconfigure(3000000, 60));
  EXPECT_EQ(backend.state().config.rc_target_bitrate, 1500u);
  // The time base stays as opened, which is why the target is scaled instead: 3000 * 30 / 60 =
  // 1500.
  EXPECT_EQ(backend.state().config.g_timebase.den, 30);
  EXPECT_FALSE(backend.key_frame_pending());
  ASSERT_EQ(backend.encode(picture.data(), kW * 4, &out, nullptr), kEncodeDone);
  EXPECT_FALSE(is_key_frame(FrameCodec::Vp9, out.data(), out.size())) << "the encoder was reopened";
  // A bitrate of zero is refused here, although open raises it to the floor.
  EXPECT_FALSE(backend.reconfigure(0, 30));

  // Back at the opening frame rate the target needs no scaling, so 500 kbps stays 500.
  ASSERT_TRUE(backend.reconfigure(500000, 30));
  EXPECT_EQ(backend.state().config.rc_target_bitrate, 500u);
  // Worked out with the function the next tests pin down, so this check covers the log line and
  // not the formula.
  const uint32_t q = vp9_max_quantizer(false, 500000, kW, kH, 30, false);
  EXPECT_EQ(log.count("VP9 reconfigure 500 kbps (max q " + std::to_string(q) + ")"), 1u);
  ASSERT_TRUE(backend.reconfigure(100000, 0));  // fps 0 keeps the rate; the floor holds
  EXPECT_EQ(backend.state().config.rc_target_bitrate, 200u);
  EXPECT_EQ(backend.encode(picture.data(), kW * 4, &out, nullptr), kEncodeDone);

  backend.close();
  // After close there is no session left to change.
  EXPECT_FALSE(backend.reconfigure(500000, 0));
}

TEST(VpxBackend, KeepsTheMaximumQuantiserAt63UnderABitrateCap) {
  VpxBackend capped;
  ASSERT_TRUE(capped.open(config(kCapVp9 | kFlagBitrateCap, false, 50000000)));
  EXPECT_EQ(capped.state().config.rc_max_quantizer, 63u);
  // The cap must outlast a reconfigure, not just the open.
  ASSERT_TRUE(capped.reconfigure(40000000, 0));
  EXPECT_EQ(capped.state().config.rc_max_quantizer, 63u);

  VpxBackend ample;
  ASSERT_TRUE(ample.open(config(kCapVp9, false, 50000000)));
  // The same bitrate without the cap flag brings the limit down to 36, so the 63 above comes from
  // the flag.
  EXPECT_EQ(ample.state().config.rc_max_quantizer, 36u);
}

// The limit falls from 63 as the bits per pixel rise, and stops at 36 for 4:2:0 or 28 for 4:4:4.
// 100 Mbps at 1080p60 is about 0.8 bit per pixel and reaches the lower stop. The 27 steps between
// 36 and 63 give the middle case: 27 * 0.25 = 6.75, so 36 + 7 = 43. With the last argument true
// the result is 63 even at a high bitrate.
TEST(Vp9MaxQuantizer, FollowsTheBitsPerPixel) {
  EXPECT_EQ(vp9_max_quantizer(false, 100000000, 1920, 1080, 60, false), 36u);
  EXPECT_EQ(vp9_max_quantizer(true, 100000000, 1920, 1080, 60, false), 28u);
  EXPECT_EQ(vp9_max_quantizer(false, 100000, 1920, 1080, 60, false), 63u);
  EXPECT_EQ(vp9_max_quantizer(false, 2639304, 1920, 1080, 60, false), 43u);  // s 0.25: 6.75 rounds to 7
  EXPECT_EQ(vp9_max_quantizer(true, 100000000, 1920, 1080, 60, true), 63u);
}

// A portrait 1080 x 1920 counts like a landscape one, and eight more rows than 1080 are enough for
// eight threads.
TEST(Vp9DecodeThreads, TwoUpTo1080pEightAboveOrWhenTheSizeIsUnknown) {
  struct Case {
    uint32_t w, h;
    unsigned threads;
  } cases[] = {{640, 480, 2}, {1920, 1080, 2}, {1080, 1920, 2}, {1920, 1088, 8}, {2560, 1440, 8}, {0, 0, 8}};
  for (const Case& c : cases) EXPECT_EQ(vp9_decode_threads(c.w, c.h), c.threads) << c.w << "x" << c.h;
}

// The thread count follows the processors but is held between 1 and 8: no known processor still
// gives one thread, and 64 give eight.
TEST(Vp9EncodeThreads, OnePerProcessorTheHostMayUse) {
  const struct {
    unsigned cores, threads;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {6, 6}, {8, 8}, {64, 8}};
  for (const auto& c : cases) EXPECT_EQ(vp9_encode_threads(c.cores), c.threads) << c.cores;

  // A host kept to two processors encodes with two threads.
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  // v & (v - 1) clears the lowest set bit, so masking with its complement leaves just that bit.
  // For a mask of 1110 this gives 0010, the rest is 1100, and the pair below becomes 0110.
  const DWORD_PTR two = process & ~(process & (process - 1));  // the lowest processor
  const DWORD_PTR rest = process & ~two;
  // Skipped before the mask is changed, so there is nothing to restore.
  if (rest == 0) GTEST_SKIP() << "this process may run on one processor only";
  const DWORD_PTR pair = two | (rest & ~(rest & (rest - 1)));
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), pair)) << GetLastError();
  // Both the count and the open must happen while the narrow mask is in force.
  const unsigned cores = usable_cores();
  VpxBackend backend;
  const bool opened = backend.open(config(kCapVp9, false));
  // Restored before the results are checked: a failed ASSERT returns at once and would leave later
  // tests in this process on two processors.
  SetProcessAffinityMask(GetCurrentProcess(), process);
  EXPECT_EQ(cores, 2u);
  ASSERT_TRUE(opened);
  EXPECT_EQ(backend.state().config.g_threads, 2u);
}

TEST(VpxBackend, RefusesAStrideShorterThanARow) {
  VpxBackend backend;
  ASSERT_TRUE(backend.open(config(kCapVp9, false)));
  // Exactly as large as the rows the stride describes: a conversion that
  // trusted the stride would read past the end.
  std::vector<uint8_t> picture(static_cast<size_t>(kW) * 4 * kH - 4);
  // Filled beforehand, so the empty check below shows that a refused picture clears old output.
  std::vector<uint8_t> out{9};
  EXPECT_EQ(backend.encode(picture.data(), kW * 4 - 4, &out, nullptr), kEncodeError);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(backend.encode(picture.data(), -kW * 4, &out, nullptr), kEncodeError);
  EXPECT_EQ(backend.encode(nullptr, kW * 4, &out, nullptr), kEncodeError);
  // Refused pictures do not use up the key frame that is due.
  EXPECT_TRUE(backend.key_frame_pending());
}

TEST(ActiveMap, MarksTheMacroblocksTheRectanglesTouch) {
  struct Case {
    std::vector<RECT> rects;
    std::vector<size_t> marked;  // indices in a 20 x 15 grid
  };
  // The right and bottom edges are exclusive: 16 to 32 touches only column 1 and row 1, block 1 *
  // 20 + 1 = 21. The pixel (310, 230) lies in column 19 and row 14, block 14 * 20 + 19 = 299, the
  // last one.
  const Case cases[] = {
      {{{0, 0, 1, 1}}, {0}},
      {{{15, 15, 17, 17}}, {0, 1, 20, 21}},
      {{{16, 16, 32, 32}}, {21}},
      // Outside the picture: only blocks inside the grid.
      {{{310, 230, 5000, 5000}}, {299}},
      {{{-100, -100, 1, 1}}, {0}},
      {{{400, 300, 500, 400}}, {}},
  };
  for (const Case& c : cases) {
    DirtyRegion region;
    region.whole = false;
    region.rects = c.rects;
    // Wrong in size and content on purpose: the builder must resize the map and clear old marks.
    std::vector<uint8_t> map{7, 7};
    build_active_map(region, 20, 15, &map);
    ASSERT_EQ(map.size(), 300u);
    std::vector<size_t> marked;
    for (size_t i = 0; i < map.size(); ++i)
      if (map[i]) marked.push_back(i);
    EXPECT_EQ(marked, c.marked) << c.rects[0].left << "," << c.rects[0].top;
  }
}

TEST(ActiveMap, IsUsedForInterPicturesOnlyAndDroppedForKeyFrames) {
  VpxBackend backend;
  ASSERT_TRUE(backend.open(config(kCapVp9, false)));
  Vp9Decoder decoder;
  DirtyRegion region;
  region.whole = false;
  // Covers exactly one block, so the map below must hold a single 1.
  region.rects = {{0, 0, 16, 16}};
  std::vector<uint8_t> out;

  // The first picture is a key frame: whole, whatever the region says.
  std::vector<uint8_t> picture = moving_picture(0);
  ASSERT_EQ(backend.encode(picture.data(), kW * 4, &out, &region), kEncodeDone);
  EXPECT_FALSE(backend.state().map_in_use);
  ASSERT_TRUE(decoder.decode(out));

  picture = moving_picture(1);
  ASSERT_EQ(backend.encode(picture.data(), kW * 4, &out, &region), kEncodeDone);
  EXPECT_TRUE(backend.state().map_in_use);
  EXPECT_EQ(std::count(backend.state().active_map.begin(), backend.state().active_map.end(), 1), 1);
  EXPECT_FALSE(is_key_frame(FrameCodec::Vp9, out.data(), out.size()));
  ASSERT_TRUE(decoder.decode(out));

  backend.request_key_frame();
  EXPECT_TRUE(backend.key_frame_pending());
  // The same region is passed again, but a key frame codes the whole picture and so leaves the map
  // out.
  ASSERT_EQ(backend.encode(picture.data(), kW * 4, &out, &region), kEncodeDone);
  EXPECT_FALSE(backend.state().map_in_use);
  EXPECT_TRUE(is_key_frame(FrameCodec::Vp9, out.data(), out.size()));
  EXPECT_FALSE(backend.key_frame_pending());
  ASSERT_TRUE(decoder.decode(out));
  EXPECT_LE(decoder.bar_error(200), 12);

  // A whole region after a mapped picture switches the map off again.
  ASSERT_EQ(backend.encode(picture.data(), kW * 4, &out, &region), kEncodeDone);
  // The map has to be back in use first, or the check after the next encode would prove nothing.
  EXPECT_TRUE(backend.state().map_in_use);
  // A region left at its defaults counts as the whole picture, which is why the tests above set
  // whole to false.
  DirtyRegion whole;
  ASSERT_EQ(backend.encode(picture.data(), kW * 4, &out, &whole), kEncodeDone);
  EXPECT_FALSE(backend.state().map_in_use);
  ASSERT_TRUE(decoder.decode(out));
}

}  // namespace
}  // namespace kelvaron
