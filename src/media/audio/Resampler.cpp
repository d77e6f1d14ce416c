/*
 * Changes the sample rate by sliding a windowed sinc over a float history of interleaved frames. A
 * change in configure rebuilds the table and pads the history; process then appends its input,
 * makes outputs while the filter has its look-ahead, and erases frames that no later output
 * reaches. position_ (a frame index into the history) and phase_ (a fraction over target_rate_)
 * carry the exact place of the next output from call to call. Equal rates leave half_width_ at 0,
 * which process takes as plain copying.
 */
#include "media/audio/Resampler.h"

#include <algorithm>
#include <cmath>

namespace kelvaron {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kKaiserBeta = 8.6;
constexpr double kCutoff = 0.955;  // of the input's Nyquist frequency (or the output's when downsampling)
constexpr double kTapsPerSide = 32.0;

int16_t round_to_int16(float value) {
  // Rounds halves away from zero: 2.5 becomes 3 and -2.5 becomes -3. The limits are tested before
  // the cast because converting an out-of-range float to an integer is undefined.
  const float rounded = value < 0.0f ? value - 0.5f : value + 0.5f;
  if (rounded <= -32768.0f) return -32768;
  if (rounded >= 32767.0f) return 32767;
  return static_cast<int16_t>(rounded);
}

}  // namespace

double bessel_i0(double x) {
  const double quarter_x2 = x * x / 4.0;
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k <= 199; ++k) {
    // Each term comes from the last one by (x²/4) / k², so no factorial or large power is ever
    // formed.
    term = term * quarter_x2 / (static_cast<double>(k) * k);
    sum += term;
    if (term < 1e-14 * sum) break;
  }
  return sum;
}

void Resampler::configure(uint32_t source_rate, uint32_t target_rate, uint32_t channels) {
  // One zero clears all three values, so process can recognise the unconfigured state by
  // source_rate_ alone.
  if (source_rate == 0 || target_rate == 0 || channels == 0) source_rate = target_rate = channels = 0;
  if (source_rate == source_rate_ && target_rate == target_rate_ && channels == channels_) return;
  source_rate_ = source_rate;
  target_rate_ = target_rate;
  channels_ = channels;
  table_.clear();
  half_width_ = 0;
  if (source_rate != target_rate) build_table();
  // half_width_ - 1 zero frames stand before the first input, so the first output is centred on
  // that input frame with a full left side.
  const uint64_t lead = half_width_ > 0 ? half_width_ - 1 : 0;
  history_.assign(lead * channels_, 0.0f);
  history_frames_ = lead;
  position_ = lead;
  phase_ = 0;
  kernel_.assign(2 * static_cast<size_t>(half_width_), 0.0f);
}

void Resampler::clear() {
  source_rate_ = target_rate_ = channels_ = 0;
  half_width_ = 0;
  table_.clear();
  history_.clear();
  kernel_.clear();
  history_frames_ = position_ = phase_ = 0;
}

void Resampler::build_table() {
  // Downsampling lowers the cutoff and widens the filter by the same ratio: 48000 to 24000 gives
  // ratio 0.5, cutoff 0.4775, half width 64 and 128 taps.
  const double ratio = std::min(static_cast<double>(target_rate_) / source_rate_, 1.0);
  const double cutoff = kCutoff * ratio;
  half_width_ = static_cast<uint32_t>(std::min(std::ceil(kTapsPerSide / ratio), double(kResamplerMaxHalfWidth)));
  const uint32_t taps = 2 * half_width_;
  table_.assign(static_cast<size_t>(kResamplerPhases + 1) * taps, 0.0f);
  const double i0_beta = bessel_i0(kKaiserBeta);
  std::vector<double> row(taps);
  for (uint32_t p = 0; p <= kResamplerPhases; ++p) {
    const double offset = static_cast<double>(p) / kResamplerPhases;
    double sum = 0.0;
    for (uint32_t i = 0; i < taps; ++i) {
      // Distance in input frames from the output to tap i; at offset 0.25 the two middle taps lie
      // at -0.25 and 0.75.
      const double m = static_cast<double>(i) - (half_width_ - 1.0) - offset;
      const double u = m / half_width_;
      const double window = u * u < 1.0 ? bessel_i0(kKaiserBeta * std::sqrt(1.0 - u * u)) / i0_beta : 0.0;
      const double x = kPi * cutoff * m;
      const double sinc = std::fabs(x) < 1e-9 ? 1.0 : std::sin(x) / x;
      row[i] = sinc * window;
      sum += row[i];
    }
    float* out = table_.data() + static_cast<size_t>(p) * taps;
    // Dividing by the sum makes the row add up to 1, so a constant signal keeps its level at each
    // phase.
    for (uint32_t i = 0; i < taps; ++i) out[i] = static_cast<float>(row[i] / sum);
  }
}

uint64_t Resampler::input_needed(uint64_t frames) const {
  if (frames == 0) return 0;
  if (half_width_ == 0) return frames;
  // Mirrors the loop condition in process. For a fresh 48000 to 24000 stream, one output needs 63
  // + 0 + 64 + 1 = 128 frames, of which 63 are padding, so 65 are asked for.
  const uint64_t reach = position_ + (static_cast<uint64_t>(source_rate_) * (frames - 1) + phase_) / target_rate_ +
                         half_width_ + 1;
  return reach > history_frames_ ? reach - history_frames_ : 0;
}

void Resampler::process(const int16_t* input, size_t frames, std::vector<int16_t>* output) {
  if (source_rate_ == 0 || input == nullptr || frames == 0 || output == nullptr) return;
  const size_t channels = channels_;
  if (half_width_ == 0) {
    output->insert(output->end(), input, input + frames * channels);
    return;
  }
  const size_t old_size = history_.size();
  history_.resize(old_size + frames * channels);
  for (size_t i = 0; i < frames * channels; ++i) history_[old_size + i] = static_cast<float>(input[i]);
  history_frames_ += frames;

  const size_t taps = 2 * static_cast<size_t>(half_width_);
  const size_t mixed = std::min<size_t>(channels, kResamplerMaxChannels);
  float acc[kResamplerMaxChannels];
  while (position_ + half_width_ < history_frames_) {
    // At 44100 to 48000 a phase of 44100 gives g = 470.4: row 470 blended with row 471 at t = 0.4.
    // Keeping row at 511 or less leaves the closing row for `hi`.
    const double g = static_cast<double>(phase_) * kResamplerPhases / target_rate_;
    uint32_t row = static_cast<uint32_t>(g);
    if (row >= kResamplerPhases) row = kResamplerPhases - 1;
    const float t = static_cast<float>(g - row);
    const float* lo = table_row(row);
    const float* hi = lo + taps;
    for (size_t i = 0; i < taps; ++i) kernel_[i] = lo[i] + t * (hi[i] - lo[i]);

    const float* window = history_.data() + (position_ - (half_width_ - 1)) * channels;
    for (size_t c = 0; c < mixed; ++c) {
      float sum = 0.0f;
      for (size_t i = 0; i < taps; ++i) sum += kernel_[i] * window[i * channels + c];
      acc[c] = sum;
    }
    for (size_t c = 0; c < channels; ++c) output->push_back(round_to_int16(c < mixed ? acc[c] : acc[0]));

    // Integer stepping never drifts: at 44100 to 48000 the phase goes 0, 44100, then 88200, which
    // moves position_ by 1 and leaves 40200.
    phase_ += source_rate_;
    position_ += phase_ / target_rate_;
    phase_ %= target_rate_;
  }

  // Frames before the next window's first tap are finished with. The minimum keeps the erase
  // inside the history when a huge rate ratio steps beyond what is stored; position_ then keeps
  // the rest of the step.
  const uint64_t unused = position_ - (half_width_ - 1);
  const uint64_t drop = std::min(unused, history_frames_);
  if (drop > 0) {
    history_.erase(history_.begin(), history_.begin() + static_cast<ptrdiff_t>(drop * channels));
    history_frames_ -= drop;
    position_ -= drop;
  }
}

}  // namespace kelvaron
