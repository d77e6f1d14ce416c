/*
 * Queues decoded frames on one side and hands out as many as the device asks for on the other,
 * with silence where the queue falls short. Offsets count frames from read_, so 0 plays next and
 * fill_ is the first free slot. push primes the ring and trims a long queue. pull drains it, trims
 * in small steps and falls back to one of two waiting states: refilling_ after a shortfall,
 * unprimed after a long one.
 */
#include "media/audio/AudioRing.h"

#include <algorithm>
#include <cstring>

#include "core/base/Log.h"

namespace kelvaron {

// One zero argument zeroes both rate_ and channels_, and with them capacity_, which the other
// methods test before frame_at would divide by it. fade_ stays at least 1 because it is a divisor
// too.
void AudioRing::reset(uint32_t rate, uint32_t channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (channels > kRingMaxChannels) channels = 0;
  rate_ = channels > 0 ? rate : 0;
  channels_ = rate > 0 ? channels : 0;
  capacity_ = ms_frames(kRingCapacityMs);
  buffer_.assign(capacity_ * channels_, 0);
  fade_ = std::max<uint64_t>(ms_frames(kRingFadeMs), 1);
  read_ = fill_ = ramp_ = deficit_ = since_trim_ = 0;
  primed_ = refilling_ = cut_pending_ = false;
  underruns_ = skips_ = dropped_ = 0;
}

void AudioRing::push(const int16_t* frames, size_t count, bool gap) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (capacity_ == 0 || frames == nullptr || count == 0) return;
  // A block that does not fit whole is dropped whole; cut_pending_ makes the next accepted block
  // fade as after a loss.
  if (fill_ + count > capacity_) {
    ++dropped_;
    if (dropped_ <= 3 || dropped_ % 200 == 0) LOG_WARN("audio ring full, dropped %u packets", dropped_);
    cut_pending_ = true;
    return;
  }
  bool fade_in = false;
  // The queued tail fades out and the new block fades in. At 48 kHz with 240 frames the gain runs
  // from 239/240 down to 0, then from 0 up to 239/240. An empty queue has no tail to join, so
  // neither fade is applied.
  if ((gap || cut_pending_) && fill_ > 0) {
    const uint64_t n = std::min(fade_, fill_);
    for (uint64_t i = 0; i < n; ++i) {
      int16_t* f = frame_at(fill_ - n + i);
      for (uint32_t c = 0; c < channels_; ++c)
        f[c] = static_cast<int16_t>(static_cast<int64_t>(f[c]) * static_cast<int64_t>(n - i - 1) /
                                    static_cast<int64_t>(n));
    }
    fade_in = true;
  }
  cut_pending_ = false;
  for (uint64_t i = 0; i < count; ++i) {
    int16_t* dst = frame_at(fill_ + i);
    const int16_t* src = frames + i * channels_;
    if (fade_in && i < fade_) {
      for (uint32_t c = 0; c < channels_; ++c)
        dst[c] = static_cast<int16_t>(static_cast<int64_t>(src[c]) * static_cast<int64_t>(i) /
                                      static_cast<int64_t>(fade_));
    } else {
      std::memcpy(dst, src, channels_ * sizeof(int16_t));
    }
  }
  fill_ += count;
  // At 48 kHz a push that takes the queue from 9600 to 10560 frames trims 960, back to 9600.
  if (fill_ > ms_frames(kRingHighMs)) skip_locked(ms_frames(kRingPushTrimMs));
  if (!primed_ && fill_ >= ms_frames(kRingPrimeMs)) primed_ = true;
}

void AudioRing::skip(size_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  skip_locked(frames);
}

// The caller holds mutex_. The first fade_ frames are blended into those starting at `a`, then the
// head moves there. a >= n keeps the two stretches apart and fill_ >= a + n keeps both inside the
// queue; otherwise nothing is dropped. For n = 240 the old head weighs 240/241 at first and 1/241
// at last.
void AudioRing::skip_locked(uint64_t a) {
  const uint64_t n = fade_;
  if (capacity_ == 0 || a < n || fill_ < a + n) return;
  for (uint64_t i = 0; i < n; ++i) {
    int16_t* after = frame_at(a + i);
    const int16_t* before = frame_at(i);
    for (uint32_t c = 0; c < channels_; ++c) {
      const int64_t mixed = (static_cast<int64_t>(i + 1) * after[c] + static_cast<int64_t>(n - i) * before[c]) /
                            static_cast<int64_t>(n + 1);
      after[c] = static_cast<int16_t>(mixed);
    }
  }
  fill_ -= a;
  read_ = (read_ + a) % capacity_;
  ++skips_;
}

void AudioRing::pull(int16_t* out, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (out == nullptr || count == 0) return;
  const size_t channels = channels_;
  if (refilling_ && fill_ >= ms_frames(kRingRefillMs)) refilling_ = false;
  size_t n = 0;
  if (primed_ && !refilling_ && capacity_ != 0) {
    since_trim_ += count;
    if (fill_ > ms_frames(kRingDriftMs) && since_trim_ >= ms_frames(kRingDriftEveryMs)) {
      skip_locked(ms_frames(kRingDriftTrimMs));
      since_trim_ = 0;
    }
    n = static_cast<size_t>(std::min<uint64_t>(count, fill_));
    const uint64_t fill_before = fill_;
    for (size_t i = 0; i < n; ++i) {
      // ramp_ is the gain in steps of 1/fade_. It falls once fewer frames remain behind this one
      // than it has steps, so the sound fades as the queue runs dry: from 240, the frame with 239
      // behind it plays at 239/240 and the last at 0. New data lets it climb again.
      if (fill_before - 1 - i < ramp_) {
        --ramp_;
      } else if (ramp_ < fade_) {
        ++ramp_;
      }
      const int16_t* src = frame_at(i);
      int16_t* dst = out + i * channels;
      if (ramp_ >= fade_) {
        std::memcpy(dst, src, channels * sizeof(int16_t));
      } else {
        for (size_t c = 0; c < channels; ++c)
          dst[c] = static_cast<int16_t>(static_cast<int64_t>(src[c]) * static_cast<int64_t>(ramp_) /
                                        static_cast<int64_t>(fade_));
      }
    }
    read_ = (read_ + n) % capacity_;
    fill_ -= n;
  }
  if (primed_) {
    if (n == count) {
      deficit_ = 0;
    } else {
      // After a short pull, output waits until 40 ms are queued. A full pull clears deficit_; at
      // 48 kHz a shortfall of 19200 frames without one empties the ring, and playback has to prime
      // again.
      refilling_ = true;
      deficit_ += count - n;
      if (deficit_ >= ms_frames(kRingUnderrunMs)) {
        primed_ = refilling_ = false;
        fill_ = read_ = deficit_ = 0;
        ++underruns_;
        if (underruns_ <= 3 || underruns_ % 100 == 0) LOG_INFO("audio underrun #%u", underruns_);
      }
    }
  }
  if (n < count) std::memset(out + n * channels, 0, (count - n) * channels * sizeof(int16_t));
}

RingCounters AudioRing::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {fill_, underruns_, skips_, dropped_};
}

uint32_t AudioRing::rate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_;
}

uint32_t AudioRing::channels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_;
}

bool AudioRing::primed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return primed_;
}

bool AudioRing::refilling() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refilling_;
}

uint64_t AudioRing::fade_length() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fade_;
}

#if defined(KELVARON_TEST_BUILD)
void AudioRing::set_ramp_for_tests(uint64_t ramp) {
  std::lock_guard<std::mutex> lock(mutex_);
  ramp_ = std::min(ramp, fade_);
}
#endif

}  // namespace kelvaron
