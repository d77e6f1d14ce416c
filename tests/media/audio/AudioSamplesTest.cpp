/*
 * Feeds small literal sample blocks to the conversion, downmix, fade and mixing functions and
 * compares the results with numbers worked out by hand. The cases pin the arithmetic exactly:
 * truncation, clamping, channel weights and ramp length, so a change of rounding or of a weight
 * shows up as a failed comparison. Conversion and downmix work on vectors whose length they
 * change, while the fade and mix_frame write through plain pointers into memory the test has sized
 * beforehand.
 */
#include <cstring>

#include "engine/audio/AudioSender.h"
#include "media/audio/AudioSamples.h"

using namespace kelvaron;

namespace {

// Copies the values' memory as it lies, in the machine's own byte order, so T must be trivially
// copyable.
template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace

// Only float32 and 16-bit occur under the test daemons, so every container
// size is checked here.
TEST(AudioSamples, ConvertsEveryContainer) {
  // Scaling is by 32767 with truncation towards zero: 0.5 gives 16383.5 and so 16383, and -0.25
  // gives -8191. -1.5 is clamped to -1.0 first, hence -32767 and not -32768.
  const auto floats = bytes_of(std::vector<float>{0.5f, -1.5f, 1.0f, -0.25f});
  // The upper 16 bits are kept, so 0x0000FFFF becomes 0 and -1 stays -1; a division by 65536 would
  // turn -1 into 0.
  const auto ints32 = bytes_of(std::vector<int32_t>{0x12345678, -0x7FFFFFFF - 1, 0x0000FFFF, -1});
  // Three bytes per sample, lowest first: FF FF 80 is 0x80FFFF, whose upper 16 bits 0x80FF read as
  // -32513.
  const std::vector<uint8_t> ints24 = {0x00, 0x34, 0x12, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  // 128 is the zero level: the result is (value - 128) * 256, so 255 gives 127 * 256 = 32512.
  const std::vector<uint8_t> bytes8 = {128, 0, 255, 129};
  const auto ints16 = bytes_of(std::vector<int16_t>{1, -2, 3, -4});
  const struct {
    const char* name;
    SampleFormat format;
    const std::vector<uint8_t>* data;
    std::vector<int16_t> expected;
  } cases[] = {
      {"float", SampleFormat::Float32, &floats, {16383, -32767, 32767, -8191}},
      {"int32", SampleFormat::Int32, &ints32, {0x1234, -32768, 0, -1}},
      {"int24", SampleFormat::Int24, &ints24, {0x1234, -32513, 0, -1}},
      {"uint8", SampleFormat::UInt8, &bytes8, {0, -32768, 32512, 256}},
      {"int16", SampleFormat::Int16, &ints16, {1, -2, 3, -4}},
      {"unknown", SampleFormat::Unknown, &ints16, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The conversion appends. The leading 99 stands for earlier samples, and the comparison starts
    // behind it; had the vector been replaced, one sample would be missing there.
    std::vector<int16_t> out = {99};
    convert_to_int16(c.data->data(), 2, 2, c.format, &out);
    EXPECT_EQ(std::vector<int16_t>(out.begin() + 1, out.end()), c.expected) << c.name;
  }
  std::vector<int16_t> silent;
  convert_to_int16(nullptr, 3, 2, SampleFormat::Float32, &silent);
  EXPECT_EQ(silent, std::vector<int16_t>(6, 0));  // a silent packet keeps its length
}

TEST(AudioSamples, FormatTags) {
  WAVEFORMATEXTENSIBLE ext{};
  ext.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  ext.Format.wBitsPerSample = 32;
  // 22 is the number of bytes WAVEFORMATEXTENSIBLE adds after the 18 of WAVEFORMATEX.
  ext.Format.cbSize = 22;
  ext.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  EXPECT_EQ(sample_format_of(&ext.Format), SampleFormat::Float32);
  // The tag and the 32 bits stay the same, so the subformat alone decides between float and
  // integer.
  ext.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  EXPECT_EQ(sample_format_of(&ext.Format), SampleFormat::Int32);
  WAVEFORMATEX plain{};
  plain.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  plain.wBitsPerSample = 32;
  EXPECT_EQ(sample_format_of(&plain), SampleFormat::Float32);
}

TEST(AudioSamples, DownmixesSurroundToStereo) {
  // FL FR FC LFE BL BR
  std::vector<int16_t> s = {1000, 2000, 1000, 30000, 400, -600, 30000, 30000, 30000, 0, 30000, 30000};
  // Works in place and shrinks 12 samples to 4. The centre counts 0.7 and the back channels 0.5 on
  // their own side, while the LFE value of 30000 adds nothing. The second frame would reach 30000
  // + 21000 + 15000 and is clamped.
  downmix_to_stereo(&s, 6);
  EXPECT_EQ(s, (std::vector<int16_t>{1000 + 700 + 200, 2000 + 700 - 300, 32767, 32767}));
  // With four channels the third still counts as the centre, 100 + 700 = 800, and the fourth is
  // dropped.
  std::vector<int16_t> quad = {100, 200, 1000, 5};
  downmix_to_stereo(&quad, 4);
  EXPECT_EQ(quad, (std::vector<int16_t>{800, 900}));
}

TEST(AudioSamples, FadeInAfterDiscontinuity) {
  // The ramp multiplies frame i by (i + 1) / 64, equally for both channels: frame 31 gets 32 / 64
  // of 6400. From frame 63 on the samples keep their value.
  std::vector<int16_t> s(100 * 2, 6400);
  fade_in_start(s.data(), 100, 2);
  EXPECT_EQ(s[0], 100);    // frame 1 of 64
  EXPECT_EQ(s[2 * 31 + 1], 3200);
  EXPECT_EQ(s[2 * 63], 6400);
  EXPECT_EQ(s[2 * 64], 6400);
  // A block shorter than 64 frames gets a ramp of its own length, here thirds, so it still ends at
  // full level.
  std::vector<int16_t> short_block = {900, 900, 900};
  fade_in_start(short_block.data(), 3, 1);
  EXPECT_EQ(short_block, (std::vector<int16_t>{300, 600, 900}));
}

TEST(AudioSender, MixFrame) {
  const struct {
    std::vector<int16_t> source;
    uint32_t target;
    std::vector<int16_t> expected;
  } cases[] = {
      {{1000}, 2, {1000, 1000}},                   // mono duplicated
      {{1000, -3000}, 1, {-1000}},                 // stereo averaged
      {{100, 200, 1000}, 2, {807, 907}},           // centre at 0.707
      {{30000, 30000, 30000}, 2, {32767, 32767}},  // clamped
      {{1, 2, 3, 4, 5, 6}, 1, {3}},
  };
  for (const auto& c : cases) {
    // mix_frame receives a bare pointer, so the output must already have room for one frame of the
    // target channel count.
    std::vector<int16_t> out(c.target);
    mix_frame(c.source.data(), static_cast<uint32_t>(c.source.size()), out.data(), c.target);
    EXPECT_EQ(out, c.expected);
  }
}
