/*
 * Converts a band of BGRA rows to NV12 in integer arithmetic, first the luma rows and then one
 * interleaved CbCr row per row pair, and crops pictures held in a vector by gathering the kept
 * rows in a new one. The conversion drops an odd last column and row, since one chroma pair covers
 * 2x2 pixels.
 */
#include "media/convert/ColourConvert.h"

#include <algorithm>
#include <cstring>

namespace kelvaron {
namespace {

inline uint8_t clamp_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

void bgra_to_nv12(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* bgra, uint32_t first,
                  uint32_t end, uint8_t* nv12) {
  if (!bgra || !nv12) return;
  const uint32_t w2 = width & ~1u;
  const uint32_t h2 = height & ~1u;
  first &= ~1u;
  // Computed in 64 bits so that end + 1 cannot wrap. A band from 3 to 5 becomes 2 to 6.
  end = std::min<uint64_t>((static_cast<uint64_t>(end) + 1) & ~uint64_t{1}, h2);
  if (first >= end || w2 == 0) return;

  for (uint32_t y = first; y < end; ++y) {
    const uint8_t* row = bgra + static_cast<size_t>(y) * stride;
    uint8_t* luma = nv12 + static_cast<size_t>(y) * w2;
    for (uint32_t x = 0; x < w2; ++x) {
      const uint8_t* p = row + 4 * static_cast<size_t>(x);
      // Weights in 256ths, with 128 added for rounding: pure green gives (183 * 255 + 128) >> 8 =
      // 182.
      const int value = (54 * p[2] + 183 * p[1] + 18 * p[0] + 128) >> 8;
      luma[x] = static_cast<uint8_t>(std::min(value, 255));
    }
  }
  uint8_t* chroma = nv12 + static_cast<size_t>(h2) * w2;
  for (uint32_t y = first; y < end; y += 2) {
    const uint8_t* r0 = bgra + static_cast<size_t>(y) * stride;
    const uint8_t* r1 = r0 + stride;
    uint8_t* out = chroma + static_cast<size_t>(y / 2) * w2;
    for (uint32_t x = 0; x < w2; x += 2) {
      const uint8_t* a = r0 + 4 * static_cast<size_t>(x);
      const uint8_t* c = r1 + 4 * static_cast<size_t>(x);
      // Averages the 2x2 block, two neighbours from each row, with 2 added for rounding.
      const int b = (a[0] + a[4] + c[0] + c[4] + 2) >> 2;
      const int g = (a[1] + a[5] + c[1] + c[5] + 2) >> 2;
      const int r = (a[2] + a[6] + c[2] + c[6] + 2) >> 2;
      // Right shifts of negative values floor (arithmetic shift).
      out[x] = clamp_byte(((128 * b - 29 * r - 99 * g + 128) >> 8) + 128);
      // Pure red gives ((128 * 255 + 128) >> 8) + 128 = 256, which the clamp brings to 255.
      out[x + 1] = clamp_byte(((128 * r - 116 * g - 12 * b + 128) >> 8) + 128);
    }
  }
}

bool crop_bgra(uint32_t width, uint32_t height, uint32_t stride, std::vector<uint8_t>* picture,
               uint32_t visible_width, uint32_t visible_height, uint32_t* out_stride) {
  if (!picture || width <= 1 || height <= 1 || visible_width <= 1 || visible_height <= 1) return false;
  if (static_cast<uint64_t>(stride) < static_cast<uint64_t>(visible_width) * 4) return false;
  const uint32_t new_width = std::min(width, visible_width & ~1u);
  const uint32_t new_height = std::min(height, visible_height & ~1u);
  // Nothing to cut: the rows keep their stride, padding included.
  if (new_width == width && new_height == height) {
    if (out_stride) *out_stride = stride;
    return true;
  }
  const size_t row_bytes = static_cast<size_t>(new_width) * 4;
  // The last kept row needs only its own pixels, not a full stride, so a buffer without trailing
  // padding passes.
  const uint64_t needed = static_cast<uint64_t>(new_height - 1) * stride + row_bytes;
  if (picture->size() < needed) return false;
  std::vector<uint8_t> cropped(row_bytes * new_height);
  for (uint32_t r = 0; r < new_height; ++r)
    std::memcpy(cropped.data() + r * row_bytes, picture->data() + static_cast<size_t>(r) * stride, row_bytes);
  *picture = std::move(cropped);
  if (out_stride) *out_stride = static_cast<uint32_t>(row_bytes);
  return true;
}

}  // namespace kelvaron
