// Sample-rate conversion of interleaved int16 audio with a Kaiser-windowed
// sinc filter, tabulated at 513 fractional positions and interpolated linearly
// between them. One instance serves one stream and keeps its input history
// between calls, so consecutive blocks join without clicks; the channel count
// is not changed.
//
// Not thread-safe: one thread owns an instance (the audio sender's thread, or
// the player's render thread). Depends on the C++ library only, so that the
// benchmarks can build the same source natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvaron {

constexpr uint32_t kResamplerPhases = 512;        // table rows are p / 512, plus one closing row
constexpr uint32_t kResamplerMaxHalfWidth = 512;
constexpr uint32_t kResamplerMaxChannels = 8;     // channels above this copy channel 0

// The zeroth-order modified Bessel function of the first kind (power series).
double bessel_i0(double x);

class Resampler {
 public:
  // Any zero argument leaves the resampler unconfigured. Unchanged values cost
  // nothing; a change rebuilds the table and starts a fresh history.
  void configure(uint32_t source_rate, uint32_t target_rate, uint32_t channels);
  // Appends what the input allows to `output`; the last half-width input frames
  // are held back as look-ahead until later input (or zero padding) arrives.
  void process(const int16_t* input, size_t frames, std::vector<int16_t>* output);
  // Input frames still to supply before `frames` more outputs can be made.
  uint64_t input_needed(uint64_t frames) const;
  // Back to the unconfigured state, every buffer emptied.
  void clear();

  uint32_t source_rate() const { return source_rate_; }
  uint32_t target_rate() const { return target_rate_; }
  uint32_t channels() const { return channels_; }
  uint32_t half_width() const { return half_width_; }
  // Row `row` of the filter table (2 x half width coefficients).
  const float* table_row(uint32_t row) const { return table_.data() + static_cast<size_t>(row) * 2 * half_width_; }

 private:
  void build_table();

  uint32_t source_rate_ = 0;
  uint32_t target_rate_ = 0;
  uint32_t channels_ = 0;
  uint32_t half_width_ = 0;
  std::vector<float> table_;
  std::vector<float> history_;
  uint64_t history_frames_ = 0;
  uint64_t position_ = 0;
  uint64_t phase_ = 0;
  std::vector<float> kernel_;
};

}  // namespace kelvaron
