// A 32-bit top-down DIB section selected into a memory DC of its own: what a
// GDI grab of the screen is drawn into. A grabbed picture keeps a reference
// to the surface it lies in and is read there, so that the 8 MB of a 1080p
// grab are not copied once more into the picture's own buffer; the grabber
// draws only into surfaces no picture holds any more.
//
// Threads: made and drawn into by the grabbing thread; the bits are read by
// whoever holds the picture, after the grab has returned.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

namespace kelvaron {

class GdiSurface {
 public:
  // Null when GDI cannot make the section (after a log line).
  static std::shared_ptr<GdiSurface> make(int width, int height);
  ~GdiSurface();
  GdiSurface(const GdiSurface&) = delete;
  GdiSurface& operator=(const GdiSurface&) = delete;

  HDC dc() const { return dc_; }
  uint8_t* bits() const { return static_cast<uint8_t*>(bits_); }
  int width() const { return width_; }
  int height() const { return height_; }
  uint32_t stride() const { return static_cast<uint32_t>(width_) * 4; }

 private:
  GdiSurface() = default;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  void* bits_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace kelvaron
