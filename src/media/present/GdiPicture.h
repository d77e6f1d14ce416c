// The presenter's GDI road: the current picture kept in memory as BGRA and
// drawn into the window's client area with SetDIBitsToDevice (1:1, or after
// scaling it here when it fits the window) or StretchDIBits, letterboxed in
// black like the Direct3D road, cropped for extra views, with the host's
// cursor blended over the whole picture. Taken where Direct3D renders in
// software: drawing a picture this way costs a copy, where a software device
// runs a whole draw and present.
//
// Threads: the presenter's thread. Drawing into a window another thread owns
// is allowed; the window's own painting must leave the client area alone.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "media/present/FitRect.h"

namespace kelvaron {

// A cursor further than this from the view is not drawn.
constexpr int32_t kCursorFarOff = 30000;

// How the picture is placed, read from the presenter's state on each draw.
struct GdiView {
  uint32_t back_width = 0;
  uint32_t back_height = 0;
  float zoom = 0;
  float pan_x = 0;
  float pan_y = 0;
  float crop_x = 0;
  float crop_y = 0;
  float crop_width = 1;
  float crop_height = 1;
  bool cursor = false;  // draw the cursor image (when one is set)
  int32_t cursor_x = 0;  // picture pixels
  int32_t cursor_y = 0;
};

class GdiPicture {
 public:
  GdiPicture() = default;
  ~GdiPicture();
  GdiPicture(const GdiPicture&) = delete;
  GdiPicture& operator=(const GdiPicture&) = delete;

  // Keeps a copy of the picture; false for a zero size or a short stride.
  bool set_bgra(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* bytes);
  // NV12 with the chroma rows after `height` luma rows (BT.709, full range,
  // as the Direct3D road reads it); the sizes are even.
  bool set_nv12(const uint8_t* bytes, uint32_t stride, uint32_t width, uint32_t height);
  // NV12 planes apart (a mapped texture), `chroma` at its own pitch.
  bool set_nv12_planes(const uint8_t* luma, uint32_t luma_stride, const uint8_t* chroma, uint32_t chroma_stride,
                       uint32_t width, uint32_t height);
  void forget() { width_ = height_ = 0; }
  bool has_picture() const { return width_ > 1 && height_ > 1; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // Rows of width() x 4 bytes.
  const uint8_t* pixels() const { return pixels_.data(); }

  // Straight (not premultiplied) BGRA with alpha.
  void set_cursor(const uint8_t* bgra, uint32_t width, uint32_t height, int32_t hot_x, int32_t hot_y);
  void drop_cursor();
  bool has_cursor() const { return cursor_bitmap_ != nullptr; }

  // Draws the picture (or black without one) into the window's client area.
  bool draw(HWND window, const GdiView& view);
  // Paints the whole client area black.
  bool clear(HWND window, uint32_t width, uint32_t height);

 private:
  void draw_cursor(HDC dc, const FitRectF& view, int32_t x, int32_t y);

  std::vector<uint8_t> pixels_;
  std::vector<uint8_t> scaled_;  // the picture at the size it is drawn
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  HDC cursor_dc_ = nullptr;  // holds cursor_bitmap_, premultiplied
  HBITMAP cursor_bitmap_ = nullptr;
  HGDIOBJ cursor_old_ = nullptr;
  uint32_t cursor_width_ = 0;
  uint32_t cursor_height_ = 0;
  int32_t hot_x_ = 0;
  int32_t hot_y_ = 0;
};

}  // namespace kelvaron
