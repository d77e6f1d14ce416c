#include "media/audio/AudioRing.h"
#include "support/LogCapture.h"

using kelvaron::AudioRing;

namespace {

constexpr uint32_t kRate = 48000;

std::vector<int16_t> constant(size_t frames, int16_t value, uint32_t channels = 1) {
  return std::vector<int16_t>(frames * channels, value);
}

std::vector<int16_t> pull(AudioRing& ring, size_t frames) {
  std::vector<int16_t> out(frames * ring.channels(), 12345);
  ring.pull(out.data(), frames);
  return out;
}

// A ring at 48 kHz mono that has played (primed, read ramp full) and now
// holds `fill` frames of `value`.
void playing_ring(AudioRing& ring, size_t fill, int16_t value) {
  ring.reset(kRate, 1);
  const auto block = constant(3840, value);
  ring.push(block.data(), block.size(), false);
  pull(ring, 3840 - fill);
  ring.set_ramp_for_tests(ring.fade_length());
}

}  // namespace

// The example of the jitter ring's contract: a short read fades out and ends
// in silence, then waits for a refill.
TEST(AudioRing, ShortPullFadesOutThenSilence) {
  AudioRing ring;
  playing_ring(ring, 100, 24000);
  ASSERT_EQ(ring.counters().queued, 100u);
  const auto out = pull(ring, 480);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(out[i], 24000 * static_cast<int>(239 - i) / 240) << "frame " << i;
  for (size_t i = 100; i < 480; ++i) ASSERT_EQ(out[i], 0) << "frame " << i;
  EXPECT_TRUE(ring.refilling());
  // Refilling: silence until 40 ms (1920 frames) are queued again.
  auto more = constant(1919, 1000);
  ring.push(more.data(), more.size(), false);
  EXPECT_EQ(pull(ring, 10), constant(10, 0));
  ring.push(more.data(), 1, false);
  EXPECT_NE(pull(ring, 10)[9], 0);
}

TEST(AudioRing, ThresholdsAt48k) {
  AudioRing ring;
  ring.reset(kRate, 2);
  EXPECT_EQ(ring.fade_length(), 240u);
  auto block = constant(3839, 100, 2);
  ring.push(block.data(), 3839, false);
  EXPECT_FALSE(ring.primed());
  EXPECT_EQ(pull(ring, 10), constant(10, 0, 2));  // silence before priming
  ring.push(block.data(), 1, false);
  EXPECT_TRUE(ring.primed());

  // A push beyond 200 ms (9600 frames) trims 20 ms (960 frames).
  ring.reset(kRate, 1);
  block = constant(9600, 100);
  ring.push(block.data(), 9600, false);
  EXPECT_EQ(ring.counters().queued, 9600u);
  ring.push(block.data(), 1, false);
  EXPECT_EQ(ring.counters().queued, 9601u - 960u);
  EXPECT_EQ(ring.counters().skips, 1u);

  // A message that does not fit the 400 ms (19200 frames) is dropped whole.
  ring.reset(kRate, 1);
  ring.push(block.data(), 9000, false);
  const auto big = constant(10201, 5);
  ring.push(big.data(), big.size(), false);
  EXPECT_EQ(ring.counters().dropped, 1u);
  EXPECT_EQ(ring.counters().queued, 9000u);
}

TEST(AudioRing, DriftTrimAfter100msOfReading) {
  AudioRing ring;
  ring.reset(kRate, 1);
  const auto block = constant(6000, 100);
  ring.push(block.data(), 6000, false);
  pull(ring, 4799);
  ring.push(block.data(), 4800, false);  // 6001 queued (the push trim keeps it below 9600)
  EXPECT_EQ(ring.counters().skips, 0u);
  const uint64_t before = ring.counters().queued;
  ASSERT_GT(before, 5760u);
  pull(ring, 1);  // 4800 frames read: more than 120 ms queued gets a 5 ms trim
  EXPECT_EQ(ring.counters().skips, 1u);
  EXPECT_EQ(ring.counters().queued, before - 240 - 1);
}

TEST(AudioRing, FadeLengthIsAtLeastOneFrame) {
  AudioRing ring;
  ring.reset(100, 1);
  EXPECT_EQ(ring.fade_length(), 1u);
}

// After an overflow the queued tail fades to silence and the next message
// that fits fades in over 5 ms.
TEST(AudioRing, OverflowFadesTheJoin) {
  AudioRing ring;
  ring.reset(kRate, 1);
  const auto base = constant(4000, 1000);
  ring.push(base.data(), base.size(), false);
  const auto big = constant(19200, 1);
  ring.push(big.data(), big.size(), false);  // does not fit
  const auto next = constant(480, 2000);
  ring.push(next.data(), next.size(), false);
  ring.push(next.data(), next.size(), false);  // keeps the read ramp's own fade-out away
  const auto out = pull(ring, 4480);
  EXPECT_EQ(out[4000 - 240], 1000 * 239 / 240);
  EXPECT_EQ(out[3999], 0);                 // the newest queued frame went silent
  EXPECT_EQ(out[4000], 0);                 // the new message starts silent
  EXPECT_EQ(out[4000 + 120], 2000 * 120 / 240);
  EXPECT_EQ(out[4000 + 240], 2000);
}

TEST(AudioRing, GapOnEmptyRingIsNotFaded) {
  AudioRing ring;
  ring.reset(kRate, 1);
  const auto block = constant(3840, 700);
  ring.push(block.data(), block.size(), true);
  auto out = pull(ring, 3840);
  EXPECT_EQ(out[300], 700);  // only the read ramp's fade-in at the start
  EXPECT_EQ(out[0], 700 * 1 / 240);
}

TEST(AudioRing, UnderrunAfter400msOfShortfall) {
  kvtest::LogCapture log;
  AudioRing ring;
  playing_ring(ring, 0, 100);
  for (int i = 0; i < 19; ++i) pull(ring, 1000);
  EXPECT_EQ(ring.counters().underruns, 0u);
  EXPECT_TRUE(ring.primed());
  pull(ring, 200);  // 19200 frames of shortfall
  EXPECT_EQ(ring.counters().underruns, 1u);
  EXPECT_FALSE(ring.primed());
  EXPECT_EQ(log.count("audio underrun #1"), 1u);
  // It needs 80 ms again before it plays.
  const auto block = constant(3839, 100);
  ring.push(block.data(), block.size(), false);
  EXPECT_EQ(pull(ring, 10), constant(10, 0));
}
