#include "core/base/ImageScale.h"

#include <algorithm>

namespace kelvaron {
namespace {

struct Tap {
  int lo;  // x0 or y0
  int hi;  // x1 or y1
  float frac;
};

// The two source samples around destination index `i` and the weight of the
// second, with the pixel centres aligned.
Tap tap_for(int i, int src_size, int dst_size) {
  const float ratio = static_cast<float>(src_size) / static_cast<float>(dst_size);
  float pos = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
  pos = std::clamp(pos, 0.0f, static_cast<float>(src_size - 1));
  const int lo = static_cast<int>(pos);
  return {lo, std::min(lo + 1, src_size - 1), pos - static_cast<float>(lo)};
}

uint32_t channel(uint32_t pixel, int shift) { return (pixel >> shift) & 0xFF; }

uint32_t to_byte(float value) { return static_cast<uint32_t>(std::clamp(value, 0.0f, 255.0f)); }

}  // namespace

void scale_argb_image(const uint32_t* src, int src_width, int src_height, int dst_width, int dst_height,
                      std::vector<uint32_t>& out) {
  out.clear();
  if (!src || src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0) return;
  out.resize(static_cast<size_t>(dst_width) * static_cast<size_t>(dst_height));
  for (int i = 0; i < dst_height; ++i) {
    const Tap y = tap_for(i, src_height, dst_height);
    const uint32_t* upper = src + static_cast<size_t>(y.lo) * static_cast<size_t>(src_width);
    const uint32_t* lower = src + static_cast<size_t>(y.hi) * static_cast<size_t>(src_width);
    for (int j = 0; j < dst_width; ++j) {
      const Tap x = tap_for(j, src_width, dst_width);
      const uint32_t pixels[4] = {upper[x.lo], upper[x.hi], lower[x.lo], lower[x.hi]};
      const float weights[4] = {(1 - x.frac) * (1 - y.frac), x.frac * (1 - y.frac), (1 - x.frac) * y.frac,
                                x.frac * y.frac};
      float sums[4] = {};  // A, R, G, B
      for (int k = 0; k < 4; ++k) {
        for (int c = 0; c < 4; ++c) sums[c] += weights[k] * static_cast<float>(channel(pixels[k], 24 - 8 * c));
      }
      // Each blended colour is at most the blended alpha already; the cap
      // keeps a source whose colour exceeds its alpha from leaving an
      // invalid premultiplied pixel.
      const uint32_t alpha = to_byte(sums[0] + 0.5f);
      uint32_t target = alpha << 24;
      for (int c = 1; c < 4; ++c) target |= std::min(alpha, to_byte(sums[c] + 0.5f)) << (24 - 8 * c);
      out[static_cast<size_t>(i) * static_cast<size_t>(dst_width) + static_cast<size_t>(j)] = target;
    }
  }
}

}  // namespace kelvaron
