/*
 * Finds the changed area of a picture band by band: rows that differ widen one byte span per band,
 * the span is rounded out to block columns, and adjacent changed bands merge into one rectangle.
 * An unchanged band ends the rectangle. Once the list is full, the region turns whole and the scan
 * stops.
 */
#include "media/capture/PictureDiff.h"

#include <algorithm>
#include <cstring>

namespace kelvaron {
namespace {

constexpr size_t kChunk = 64;  // bytes compared at a time when looking for a row's changed span

// Widens [left, right) (bytes) to cover what differs between rows a and b.
void widen_span(const uint8_t* a, const uint8_t* b, size_t row_bytes, size_t* left, size_t* right) {
  // Stops at the span found so far, so left only ever moves down, and to a chunk boundary: a first
  // difference at byte 70 gives 64.
  for (size_t i = 0; i < *left; i += kChunk) {
    const size_t n = std::min(kChunk, row_bytes - i);
    if (std::memcmp(a + i, b + i, n) != 0) {
      *left = i;
      break;
    }
  }
  // From the row's end back to what is already covered.
  size_t end = row_bytes;
  while (end > *right) {
    const size_t start = end > kChunk ? end - kChunk : 0;
    const size_t from = std::max(start, *right);
    if (std::memcmp(a + from, b + from, end - from) != 0) {
      *right = end;
      break;
    }
    end = from;
  }
}

}  // namespace

DirtyRegion diff_pictures(const uint8_t* before, const uint8_t* after, uint32_t width, uint32_t height,
                          uint32_t stride) {
  DirtyRegion region;
  region.whole = false;
  if (!before || !after || width == 0 || height == 0 || stride < uint64_t{width} * 4) {
    region.whole = true;
    return region;
  }
  const size_t row_bytes = size_t{width} * 4;
  bool in_run = false;
  RECT run{};
  auto close_run = [&] {
    if (region.rects.size() >= kMaxDirtyRects) {
      region.whole = true;
      region.rects.clear();
    } else {
      region.rects.push_back(run);
    }
    in_run = false;
  };
  for (uint32_t top = 0; top < height && !region.whole; top += kDiffBlock) {
    const uint32_t bottom = std::min(height, top + kDiffBlock);
    size_t left = row_bytes, right = 0;
    for (uint32_t y = top; y < bottom; ++y) {
      const uint8_t* a = before + size_t{y} * stride;
      const uint8_t* b = after + size_t{y} * stride;
      if (std::memcmp(a, b, row_bytes) == 0) continue;
      widen_span(a, b, row_bytes, &left, &right);
      // The span already covers the full row, so the band's other rows cannot add to it.
      if (left == 0 && right == row_bytes) break;
    }
    if (right <= left) {
      if (in_run) close_run();
      continue;
    }
    // Pixels, out to whole macroblocks.
    const LONG x0 = static_cast<LONG>((left / 4) / kDiffBlock * kDiffBlock);
    // right = 144 is 36 pixels, rounded up to 48; at width 100, right = 400 rounds up to 112,
    // which the min cuts back to 100.
    const LONG x1 = static_cast<LONG>(std::min<size_t>(width, ((right + 3) / 4 + kDiffBlock - 1) / kDiffBlock * kDiffBlock));
    if (!in_run) {
      run = RECT{x0, static_cast<LONG>(top), x1, static_cast<LONG>(bottom)};
      in_run = true;
    } else {
      run.left = std::min(run.left, x0);
      run.right = std::max(run.right, x1);
      run.bottom = static_cast<LONG>(bottom);
    }
  }
  // A run that reaches the bottom row has no unchanged band after it to close it.
  if (in_run && !region.whole) close_run();
  return region;
}

}  // namespace kelvaron
