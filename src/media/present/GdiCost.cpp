#include "media/present/GdiCost.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "core/base/BitmapInfo.h"
#include "core/base/Log.h"

namespace kelvaron {
namespace {

// Sides beyond this are not pictures a session shows.
constexpr uint32_t kMaxSide = 16384;

// A memory DC compatible with the screen holding a bitmap of its own, both
// gone with the object.
class MemoryCanvas {
 public:
  MemoryCanvas(uint32_t width, uint32_t height) {
    HDC screen = GetDC(nullptr);
    if (!screen) return;
    dc_ = CreateCompatibleDC(screen);
    bitmap_ = CreateCompatibleBitmap(screen, static_cast<int>(width), static_cast<int>(height));
    ReleaseDC(nullptr, screen);
    if (dc_ && bitmap_) old_ = SelectObject(dc_, bitmap_);
  }
  ~MemoryCanvas() {
    if (old_) SelectObject(dc_, old_);
    if (bitmap_) DeleteObject(bitmap_);
    if (dc_) DeleteDC(dc_);
  }
  MemoryCanvas(const MemoryCanvas&) = delete;
  MemoryCanvas& operator=(const MemoryCanvas&) = delete;
  HDC dc() const { return old_ ? dc_ : nullptr; }

 private:
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
};

}  // namespace

int64_t measure_gdi_draw_ms(uint32_t width, uint32_t height, int64_t (*clock)()) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || !clock) return -1;
  const MemoryCanvas canvas(width, height);
  if (!canvas.dc()) {
    LOG_WARN("presenter: no %ux%u GDI bitmap to time a draw with", width, height);
    return -1;
  }
  // Touched before the clock starts, as a decoded picture would be.
  const std::vector<uint8_t> picture(size_t{width} * height * 4, 0x40);
  const BITMAPINFO bi = top_down_bgra_info(static_cast<int>(width), static_cast<int>(height));
  // The first draw may pay for setting the bitmap up.
  int64_t best = -1;
  for (int round = 0; round < 2; ++round) {
    const int64_t started = clock();
    const int lines =
        SetDIBitsToDevice(canvas.dc(), 0, 0, width, height, 0, 0, 0, height, picture.data(), &bi, DIB_RGB_COLORS);
    const int64_t took = clock() - started;
    if (lines > 0) best = best < 0 ? took : std::min(best, took);
  }
  return best;
}

}  // namespace kelvaron
