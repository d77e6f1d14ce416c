/*
 * Builds a memory DC with a DIB section selected into it and takes the pair apart again; a step
 * that fails returns null and leaves the destructor to release whatever was already made.
 */
#include "media/capture/GdiSurface.h"

#include "core/base/BitmapInfo.h"
#include "core/base/Log.h"

namespace kelvaron {

std::shared_ptr<GdiSurface> GdiSurface::make(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  std::shared_ptr<GdiSurface> surface(new GdiSurface);
  HDC screen = GetDC(nullptr);
  surface->dc_ = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  if (!surface->dc_) {
    LOG_WARN("capture: CreateCompatibleDC failed (%lu)", static_cast<unsigned long>(GetLastError()));
    return nullptr;
  }
  BITMAPINFO bi = top_down_bgra_info(width, height);
  surface->bitmap_ = CreateDIBSection(surface->dc_, &bi, DIB_RGB_COLORS, &surface->bits_, nullptr, 0);
  if (!surface->bitmap_ || !surface->bits_) {
    LOG_WARN("capture: CreateDIBSection %dx%d failed (%lu)", width, height, static_cast<unsigned long>(GetLastError()));
    return nullptr;
  }
  surface->old_ = SelectObject(surface->dc_, surface->bitmap_);
  surface->width_ = width;
  surface->height_ = height;
  return surface;
}

GdiSurface::~GdiSurface() {
  // A bitmap cannot be deleted while it is selected into a DC, so the DC's original object goes
  // back in first.
  if (dc_ && old_) SelectObject(dc_, old_);
  if (bitmap_) DeleteObject(bitmap_);
  if (dc_) DeleteDC(dc_);
}

}  // namespace kelvaron
