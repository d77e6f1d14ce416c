// The changed part of a captured picture, its arithmetic and the size a
// picture is scaled to.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvaron {

// The changed part of a CPU picture. Rectangles are in picture pixels with
// right and bottom exclusive; with `whole` the list is meaningless.
struct DirtyRegion {
  std::vector<RECT> rects;
  bool whole = true;
};
constexpr size_t kMaxDirtyRects = 64;  // a 65th rectangle makes the region whole

// Adds `region` to `acc`: rectangles clamped to the picture, empty ones
// skipped, a 65th (or a whole region) makes `acc` whole.
void merge_dirty(DirtyRegion& acc, const DirtyRegion& region, int32_t width, int32_t height);
// Scales the rectangles from a source to a target size, widened to even
// edges with a 2-pixel margin for the scaler's footprint.
void scale_dirty(DirtyRegion& region, uint32_t source_width, uint32_t source_height, uint32_t target_width,
                 uint32_t target_height);
// Fits w x h into max(max_side, 16) on the longer side, keeping the aspect,
// both sides even and at least 16; max_side 0 keeps the size.
void fit_picture(uint32_t width, uint32_t height, uint32_t max_side, uint32_t* out_width, uint32_t* out_height);

}  // namespace kelvaron
