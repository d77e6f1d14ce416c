// Scaling of premultiplied ARGB images: the remote pointer, whose colours the
// session engine has multiplied by alpha, to the view's zoom. A bilinear blend
// of premultiplied channels weighs each colour by its opacity by itself, so
// transparent pixels bleed no dark or coloured fringe into the edges.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvaron {

// Pixels are row-major, A in bits 24-31, R 16-23, G 8-15, B 0-7, each colour
// already multiplied by alpha; the output is premultiplied the same way, no
// colour above its alpha. `out` is emptied, and stays empty for a missing
// source or a size that is not positive; otherwise it gets dst_width x
// dst_height pixels.
void scale_argb_image(const uint32_t* src, int src_width, int src_height, int dst_width, int dst_height,
                      std::vector<uint32_t>& out);

}  // namespace kelvaron
