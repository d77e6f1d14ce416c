// What every backend shares beside the interface: the quality scale of a
// bitrate and the process's HEVC switch.
#include "media/encode/EncoderBackend.h"

#include <cmath>

#include "core/base/Text.h"

namespace kelvaron {

float quality_scale(uint32_t bitrate, uint32_t width, uint32_t height, uint32_t fps) {
  const double pixel_rate = static_cast<double>(fps ? fps : 60) * width * height;
  if (!(pixel_rate > 0) || bitrate == 0) return 1.0f;
  const double bpp = bitrate / pixel_rate;
  if (bpp >= 0.03) return 0.0f;
  if (bpp <= 0.0075) return 1.0f;
  return static_cast<float>(std::log2(0.03 / bpp) / std::log2(4.0));
}

bool hevc_turned_off() {
  static const bool off = get_env("KELVARON_NO_HEVC") == "1";
  return off;
}

}  // namespace kelvaron
