/*
 * Keeps track of which parts of a picture changed and computes scaled sizes. Merging gathers
 * rectangles until the region becomes whole, and scaling carries them over to the target picture,
 * always rounding outwards so that no changed pixel is lost.
 */
#include "media/capture/DirtyRects.h"

#include <algorithm>
#include <cmath>

namespace kelvaron {

void merge_dirty(DirtyRegion& acc, const DirtyRegion& region, int32_t width, int32_t height) {
  if (acc.whole) return;
  if (region.whole) {
    acc.whole = true;
    acc.rects.clear();
    return;
  }
  for (RECT r : region.rects) {
    r.left = std::max<LONG>(r.left, 0);
    r.top = std::max<LONG>(r.top, 0);
    r.right = std::min<LONG>(r.right, width);
    r.bottom = std::min<LONG>(r.bottom, height);
    if (r.right <= r.left || r.bottom <= r.top) continue;
    if (acc.rects.size() >= kMaxDirtyRects) {
      acc.whole = true;
      acc.rects.clear();
      return;
    }
    acc.rects.push_back(r);
  }
}

void scale_dirty(DirtyRegion& region, uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th) {
  // Equal sizes leave the rectangles as they are, without the margin.
  if (region.whole || !sw || !sh || !tw || !th || (sw == tw && sh == th)) return;
  const double sx = static_cast<double>(tw) / sw;
  const double sy = static_cast<double>(th) / sh;
  // For 1920 to 1280, a left edge of 101 becomes 67.33, then 67, 66 and finally 64; a right edge
  // of 200 becomes 133.33, then 134 and finally 136.
  auto low = [](double v) { return std::max<int64_t>(0, (static_cast<int64_t>(std::floor(v)) & ~int64_t{1}) - 2); };
  auto high = [](double v, uint32_t limit) {
    return std::min<int64_t>(limit, ((static_cast<int64_t>(std::ceil(v)) + 1) & ~int64_t{1}) + 2);
  };
  std::vector<RECT> kept;
  for (const RECT& r : region.rects) {
    RECT s;
    s.left = static_cast<LONG>(low(r.left * sx));
    s.top = static_cast<LONG>(low(r.top * sy));
    s.right = static_cast<LONG>(high(r.right * sx, tw));
    s.bottom = static_cast<LONG>(high(r.bottom * sy, th));
    if (s.right > s.left && s.bottom > s.top) kept.push_back(s);
  }
  region.rects = std::move(kept);
}

void fit_picture(uint32_t w, uint32_t h, uint32_t max_side, uint32_t* ow, uint32_t* oh) {
  *ow = w;
  *oh = h;
  if (max_side == 0 || w == 0 || h == 0) return;
  const uint64_t side = std::max<uint32_t>(max_side, 16);
  uint64_t tw = w, th = h;
  if (w >= h && w > side) {
    tw = side;
    th = static_cast<uint64_t>(h) * side / w;
  } else if (h > w && h > side) {
    th = side;
    tw = static_cast<uint64_t>(w) * side / h;
  }
  // Runs for unscaled pictures too: 801x601 becomes 800x600. The minimum can bend the aspect:
  // 4000x20 with max_side 1000 gives 1000x16.
  tw = std::max<uint64_t>(tw & ~uint64_t{1}, 16);
  th = std::max<uint64_t>(th & ~uint64_t{1}, 16);
  *ow = static_cast<uint32_t>(tw);
  *oh = static_cast<uint32_t>(th);
}

}  // namespace kelvaron
