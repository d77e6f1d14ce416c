// The key-frame test on hand-made headers, including data cut short.
#include "media/encode/KeyFrame.h"

namespace kelvaron {
namespace {

// One input and the expected answer; what is printed when the case fails.
struct Case {
  const char* what;
  FrameCodec codec;
  std::vector<uint8_t> bytes;
  bool key;
};

// H.264 keeps the unit type in the low five bits: 0x65 & 0x1F = 5, an IDR slice. HEVC keeps it in
// the six bits above the lowest: 0x2A >> 1 = 21, and the cases put the upper edge of the key range
// between 23 and 24. In VP9, profile 3 has one more header bit, so the frame type moves from 0x04
// to 0x02 and show-existing from 0x08 to 0x04.
TEST(IsKeyFrame, ReadsNalHeadersAndTheVp9FrameHeader) {
  const Case cases[] = {
      {"H.264 IDR after AUD, SPS, PPS", FrameCodec::H264,
       {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}, true},
      {"H.264 4-byte start code then 0x65", FrameCodec::H264, {0, 0, 0, 1, 0x65}, true},
      {"H.264 non-IDR slice", FrameCodec::H264, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A}, false},
      {"H.264 start code in the last bytes", FrameCodec::H264, {0x65, 0x65, 0, 0, 1}, false},
      {"H.264 no start code", FrameCodec::H264, {0x65, 0x65, 0x65}, false},
      {"HEVC CRA", FrameCodec::Hevc, {0, 0, 1, 0x2A, 0x01}, true},
      {"HEVC IDR_W_RADL after VPS", FrameCodec::Hevc, {0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x26, 0x01}, true},
      {"HEVC TRAIL_R", FrameCodec::Hevc, {0, 0, 1, 0x02, 0x01}, false},
      {"HEVC reserved IRAP 23", FrameCodec::Hevc, {0, 0, 1, 0x2E, 0x01}, true},
      {"HEVC type 24", FrameCodec::Hevc, {0, 0, 1, 0x30, 0x01}, false},
      {"VP9 key", FrameCodec::Vp9, {0x82}, true},
      {"VP9 inter", FrameCodec::Vp9, {0x86}, false},
      {"VP9 show existing", FrameCodec::Vp9, {0x88}, false},
      {"VP9 profile 3 key", FrameCodec::Vp9, {0xB0}, true},
      {"VP9 profile 3 inter", FrameCodec::Vp9, {0xB2}, false},
      {"VP9 profile 3 show existing", FrameCodec::Vp9, {0xB4}, false},
      {"VP9 I444 key from libvpx", FrameCodec::Vp9, {0xA3}, true},
      {"VP9 marker 11", FrameCodec::Vp9, {0xC2}, false},
      {"VP9 marker 0x", FrameCodec::Vp9, {0x42}, false},
      {"VP9 empty", FrameCodec::Vp9, {}, false},
      {"unknown codec", static_cast<FrameCodec>(7), {0x82}, false},
  };
  for (const Case& c : cases) {
    // A heap copy of exactly the bytes, so a read past the end is a real overrun.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.bytes.size() + 0]);
    // For the empty case get() is still not null, as new with size zero returns a valid pointer.
    // That case therefore tests the length, and the null checks below test the pointer.
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
    EXPECT_EQ(is_key_frame(c.codec, bytes.get(), c.bytes.size()), c.key) << c.what;
  }
  EXPECT_FALSE(is_key_frame(FrameCodec::Vp9, nullptr, 5));
  EXPECT_FALSE(is_key_frame(FrameCodec::H264, nullptr, 5));
}

TEST(IsKeyFrame, NeverLooksPastTheLength) {
  // The key unit lies just beyond the length given.
  const uint8_t h264[] = {0, 0, 1, 0x41, 0, 0, 1, 0x65};
  // Seven bytes end right after the second start code, and the eighth is the IDR header.
  EXPECT_FALSE(is_key_frame(FrameCodec::H264, h264, 7));
  EXPECT_TRUE(is_key_frame(FrameCodec::H264, h264, 8));
  const uint8_t hevc[] = {0, 0, 0, 1, 0x2A};
  // Four bytes hold the start code alone, with no unit header to read.
  EXPECT_FALSE(is_key_frame(FrameCodec::Hevc, hevc, 4));
  const uint8_t vp9[] = {0x82};
  EXPECT_FALSE(is_key_frame(FrameCodec::Vp9, vp9, 0));
}

}  // namespace
}  // namespace kelvaron
