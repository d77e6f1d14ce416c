// The jitter buffer between the thread that delivers decoded audio and the
// render thread: a fixed ring of 400 ms of interleaved int16 frames that starts
// playing once 80 ms are queued, keeps the delay near 80-120 ms by dropping
// short stretches with a cross-fade, and fades around gaps, overflows and
// underruns so that none of them clicks.
//
// Thread-safe: every call holds mutex_ for its whole duration. push runs on the
// owner's message thread, pull on the render thread. Nothing allocates after
// reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kelvaron {

constexpr uint32_t kRingCapacityMs = 400;
constexpr uint32_t kRingPrimeMs = 80;
constexpr uint32_t kRingRefillMs = 40;
constexpr uint32_t kRingHighMs = 200;       // a push beyond this trims
constexpr uint32_t kRingPushTrimMs = 20;
constexpr uint32_t kRingDriftMs = 120;      // a pull beyond this (after kRingDriftEveryMs of reading) trims
constexpr uint32_t kRingDriftEveryMs = 100;
constexpr uint32_t kRingDriftTrimMs = 5;
constexpr uint32_t kRingFadeMs = 5;
constexpr uint32_t kRingUnderrunMs = 400;   // accumulated shortfall that starts the ring over
constexpr uint32_t kRingMaxChannels = 8;

struct RingCounters {
  uint64_t queued = 0;
  uint32_t underruns = 0;
  uint32_t skips = 0;
  uint32_t dropped = 0;
};

class AudioRing {
 public:
  // Sizes the ring for the stream (zero-filled) and clears every state and
  // counter. (0, 0) or a channel count above kRingMaxChannels empties it.
  void reset(uint32_t rate, uint32_t channels);
  // Queues one decoded message; `gap` says it follows a loss.
  void push(const int16_t* frames, size_t count, bool gap);
  // Always writes `count` frames of the ring's channel count to `out`.
  void pull(int16_t* out, size_t count);
  // Drops `frames` from the head with a cross-fade.
  void skip(size_t frames);

  RingCounters counters() const;
  uint32_t rate() const;
  uint32_t channels() const;
  bool primed() const;
  bool refilling() const;
  uint64_t fade_length() const;
#if defined(KELVARON_TEST_BUILD)
  // Sets the read side's gain step, a state otherwise reached only mid-stream.
  void set_ramp_for_tests(uint64_t ramp);
#endif

 private:
  void skip_locked(uint64_t frames);
  uint64_t ms_frames(uint32_t ms) const { return static_cast<uint64_t>(rate_) * ms / 1000; }
  int16_t* frame_at(uint64_t index) { return buffer_.data() + ((read_ + index) % capacity_) * channels_; }

  mutable std::mutex mutex_;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  std::vector<int16_t> buffer_;
  uint64_t capacity_ = 0;
  uint64_t read_ = 0;
  uint64_t fill_ = 0;
  uint64_t fade_ = 1;
  uint64_t ramp_ = 0;
  bool primed_ = false;
  bool refilling_ = false;
  bool cut_pending_ = false;
  uint64_t deficit_ = 0;
  uint64_t since_trim_ = 0;
  uint32_t underruns_ = 0;
  uint32_t skips_ = 0;
  uint32_t dropped_ = 0;
};

}  // namespace kelvaron
