/*
 * Runs the resampler over reference vectors from the included file and over synthetic signals,
 * checking sample values, output counts and the filter's half width. Tests configure a Resampler
 * first and then call process, which appends the outputs that the input so far allows. The filter
 * needs input ahead of an output's position, so the last outputs stay pending and none of the
 * tests flushes them. The same instance carries its state from one call to the next, which is what
 * the split and input_needed tests depend on.
 */
#include <random>

#include "media/audio/Resampler.h"

using kelvaron::Resampler;

namespace {

#include "ResamplerVectors.inc"

// Feeds one vector through a single Resampler in random blocks of 1 to max_block frames, the last
// one cut to what remains. The generator is passed by reference so that successive calls draw
// different splits.
std::vector<int16_t> run_split(const ResamplerVector& v, std::mt19937& rng, size_t max_block) {
  Resampler r;
  r.configure(v.source, v.target, v.channels);
  std::vector<int16_t> out;
  const size_t frames = v.input->size() / v.channels;
  std::uniform_int_distribution<size_t> block(1, max_block);
  for (size_t at = 0; at < frames;) {
    const size_t n = std::min(block(rng), frames - at);
    r.process(v.input->data() + at * v.channels, n, &out);
    at += n;
  }
  return out;
}

}  // namespace

// Known answers from the independent Python reference of the filter
// (tests/fixtures/audio/resampler_ref.py).
TEST(Resampler, MatchesReferenceWithinOneLsb) {
  for (const ResamplerVector& v : kResamplerVectors) {
    SCOPED_TRACE(v.name);
    Resampler r;
    r.configure(v.source, v.target, v.channels);
    EXPECT_EQ(r.half_width(), v.half_width);
    std::vector<int16_t> out;
    r.process(v.input->data(), v.input->size() / v.channels, &out);
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the size of
    // out.
    ASSERT_EQ(out.size(), v.output->size());
    int worst = 0;
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - (*v.output)[i]));
    EXPECT_LE(worst, 1);
  }
}

TEST(Resampler, HalfWidthsFollowTheRatio) {
  // Going down in rate widens the filter by source / target: 32 * 48000 / 44100 = 34.8 is rounded
  // up to 35, and 192000 to 48000 gives 32 * 4 = 128. Going up keeps 32, and equal rates need no
  // filter.
  const struct {
    uint32_t source, target, half_width;
  } cases[] = {{44100, 48000, 32}, {22050, 48000, 32}, {48000, 44100, 35}, {192000, 48000, 128}, {48000, 48000, 0}};
  for (const auto& c : cases) {
    Resampler r;
    r.configure(c.source, c.target, 2);
    EXPECT_EQ(r.half_width(), c.half_width) << c.source << " -> " << c.target;
  }
}

// Every split of the input into blocks gives the same samples, and after N
// frames exactly the outputs k with floor(k * source / target) < N - half width exist.
TEST(Resampler, BlockSplitsGiveTheSameOutput) {
  std::mt19937 rng(7);
  for (const ResamplerVector& v : kResamplerVectors) {
    SCOPED_TRACE(v.name);
    std::vector<int16_t> whole;
    Resampler r;
    r.configure(v.source, v.target, v.channels);
    const size_t frames = v.input->size() / v.channels;
    r.process(v.input->data(), frames, &whole);
    // Counts the outputs by the rule above, multiplying before the integer division to get the
    // floor. For 2000 frames from 44100 to 48000 with half width 32, k = 2142 lies at 1967 and
    // still counts, so there are 2143. A vector needs at least half_width frames, because the
    // unsigned subtraction would wrap.
    uint64_t expected = 0;
    while (expected * v.source / v.target < frames - v.half_width) ++expected;
    EXPECT_EQ(whole.size(), expected * v.channels);
    for (size_t max_block : {1, 3, 17, 480}) EXPECT_EQ(run_split(v, rng, max_block), whole) << "blocks up to " << max_block;
  }
}

TEST(Resampler, EqualRatesPassThroughInTheSameCall) {
  Resampler r;
  r.configure(48000, 48000, 2);
  const std::vector<int16_t> in = {1, -2, 32767, -32768, 5, 6};
  std::vector<int16_t> out;
  r.process(in.data(), 3, &out);
  EXPECT_EQ(out, in);
  // Without a filter there is no look-ahead, so ten outputs need exactly ten frames.
  EXPECT_EQ(r.input_needed(10), 10u);
}

TEST(Resampler, UnconfiguredOrZeroArgumentsProduceNothing) {
  const std::vector<int16_t> in(200, 1000);
  // One argument is zero in turn: source rate, channel count, target rate.
  for (auto args : {std::array<uint32_t, 3>{0, 48000, 2}, std::array<uint32_t, 3>{44100, 48000, 0},
                    std::array<uint32_t, 3>{44100, 0, 2}}) {
    Resampler r;
    r.configure(args[0], args[1], args[2]);
    std::vector<int16_t> out;
    r.process(in.data(), 100, &out);
    EXPECT_TRUE(out.empty());
  }
}

// A constant input settles at exactly its value once the window lies on real
// input; channels from the ninth on copy channel 0.
TEST(Resampler, ConstantInputAndChannelsBeyondEight) {
  const uint32_t channels = 10;
  std::vector<int16_t> in(2000 * channels);
  // Channels 8 and 9 carry 800 and 900, so a copy of channel 0 can be told from their own input.
  for (size_t f = 0; f < 2000; ++f)
    for (uint32_t c = 0; c < channels; ++c) in[f * channels + c] = static_cast<int16_t>(c == 0 ? 1000 : 100 * c);
  Resampler r;
  r.configure(44100, 48000, channels);
  std::vector<int16_t> out;
  r.process(in.data(), 2000, &out);
  const size_t frames = out.size() / channels;
  // Keeps the loop from passing on an empty output and guarantees that out[0] exists below.
  ASSERT_GT(frames, 100u);
  for (size_t k = 0; k < frames; ++k) {
    // The window reaches half_width - 1 frames back from the output's position. With half width 32
    // the position must be at least 31, first true at k = 34 (34 * 44100 / 48000 = 31.2).
    const bool settled = k * 44100 / 48000 >= r.half_width() - 1;
    for (uint32_t c = 0; c < channels; ++c) {
      const int16_t v = out[k * channels + c];
      if (c >= 8) {
        EXPECT_EQ(v, out[k * channels]) << "frame " << k << " channel " << c;
      } else if (settled) {
        EXPECT_EQ(v, c == 0 ? 1000 : 100 * static_cast<int>(c)) << "frame " << k << " channel " << c;
      }
    }
  }
  EXPECT_LT(out[0], 1000);  // the first outputs rise from the leading zeros
}

TEST(Resampler, InputNeededIsEnough) {
  std::mt19937 rng(3);
  for (auto rates : {std::pair<uint32_t, uint32_t>{48000, 44100}, {44100, 48000}, {192000, 48000}}) {
    // One instance serves all 50 rounds, so input_needed has to account for the input and the
    // position left over from earlier rounds. Its answer may be generous but must not fall short.
    Resampler r;
    r.configure(rates.first, rates.second, 1);
    for (int round = 0; round < 50; ++round) {
      const uint64_t want = std::uniform_int_distribution<uint64_t>(1, 700)(rng);
      const uint64_t need = r.input_needed(want);
      std::vector<int16_t> in(need, 100), out;
      r.process(in.data(), in.size(), &out);
      EXPECT_GE(out.size(), want) << rates.first << " -> " << rates.second;
    }
  }
}

// The allowed error grows with the value: 1e-9 at about 750 is a relative error near 1e-12.
TEST(Resampler, BesselI0) {
  EXPECT_DOUBLE_EQ(kelvaron::bessel_i0(0.0), 1.0);
  EXPECT_NEAR(kelvaron::bessel_i0(1.0), 1.2660658777520082, 1e-13);
  EXPECT_NEAR(kelvaron::bessel_i0(8.6), 750.461159563166, 1e-9);
}
