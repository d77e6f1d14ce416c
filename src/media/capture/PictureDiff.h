// The changed part of a picture against the one before it, for captures that
// deliver whole pictures only (GDI): the encoder then codes the changed
// macroblocks alone, as it does with duplication's dirty rectangles.
#pragma once

#include <cstdint>

#include "media/capture/DirtyRects.h"

namespace kelvaron {

constexpr uint32_t kDiffBlock = 16;  // the encoder's macroblock

// Compares two BGRA pictures of the same size and stride in bands of 16
// rows: each run of changed bands becomes one rectangle spanning the changed
// 16-pixel columns of its bands. Identical pictures give an empty region that
// is not whole; null pictures, a zero size or a short stride give a whole one,
// as does a 65th rectangle.
DirtyRegion diff_pictures(const uint8_t* before, const uint8_t* after, uint32_t width, uint32_t height,
                          uint32_t stride);

}  // namespace kelvaron
