// Plain CPU routines on 32-bit BGRA pictures (bytes B, G, R, A; alpha
// ignored), where no library conversion fits.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvaron {

// Converts rows first <= y < end of a BGRA picture into an NV12 buffer of the
// picture's even size W2 x H2 (luma pitch W2, chroma plane at H2 x W2),
// full-range BT.709. The band is widened to whole row pairs and stops at H2;
// nothing outside it is written. The caller sizes the buffer (W2 x H2 x 3/2).
void bgra_to_nv12(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* bgra, uint32_t first,
                  uint32_t end, uint8_t* nv12);

// Cuts a BGRA picture held in `picture` down to its visible size rounded down
// to even, in place, and reports the resulting stride. The picture is left
// alone (false) for sizes of 1 or less, a stride shorter than a visible row, or
// a vector shorter than the rows that would be read.
bool crop_bgra(uint32_t width, uint32_t height, uint32_t stride, std::vector<uint8_t>* picture,
               uint32_t visible_width, uint32_t visible_height, uint32_t* out_stride);

}  // namespace kelvaron
