#include "media/present/GdiPicture.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/BitmapInfo.h"
#include "core/base/Log.h"
#include "media/present/FitRect.h"

namespace kelvaron {
namespace {

// A message number nothing in this program sends.
constexpr UINT kNoMessage = WM_APP + 0x3FF7;

// Puts what was drawn on the screen now. Under Wine, GDI draws into a copy of
// the window kept in memory and copies it to the X screen only when a thread
// of the process finds its message queue empty, and a draw from a thread that
// never waits for messages (the presenter's) is copied only if no other
// thread of the process has done so for 50 ms: a window whose own thread
// wakes a dozen times a second showed a dozen of the pictures drawn. A look
// into this thread's queue for a message that never comes is such an empty
// queue; on Windows it costs a call and the picture is shown anyway.
void show_drawn() {
  GdiFlush();
  MSG msg;
  PeekMessageW(&msg, nullptr, kNoMessage, kNoMessage, PM_NOREMOVE | PM_NOYIELD);
}

// A window DC for one draw, shown on the screen once released.
class WindowDc {
 public:
  explicit WindowDc(HWND window) : window_(window), dc_(window ? GetDC(window) : nullptr) {}
  ~WindowDc() {
    if (!dc_) return;
    ReleaseDC(window_, dc_);
    show_drawn();
  }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HWND window_;
  HDC dc_;
};

void fill_black(HDC dc, LONG left, LONG top, LONG right, LONG bottom) {
  if (right <= left || bottom <= top) return;
  const RECT rc{left, top, right, bottom};
  FillRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
}

BITMAPINFO top_down_bgra(uint32_t width, uint32_t rows) {
  return top_down_bgra_info(static_cast<int>(width), static_cast<int>(rows));
}

}  // namespace

GdiPicture::~GdiPicture() { drop_cursor(); }

bool GdiPicture::set_bgra(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* bytes) {
  if (!bytes || width == 0 || height == 0 || uint64_t{stride} < uint64_t{width} * 4) return false;
  const size_t row = size_t{width} * 4;
  pixels_.resize(row * height);
  if (stride == row) {
    std::memcpy(pixels_.data(), bytes, row * height);
  } else {
    for (uint32_t y = 0; y < height; ++y) std::memcpy(pixels_.data() + row * y, bytes + size_t{stride} * y, row);
  }
  width_ = width;
  height_ = height;
  return true;
}

bool GdiPicture::set_nv12(const uint8_t* bytes, uint32_t stride, uint32_t width, uint32_t height) {
  if (!bytes) return false;
  return set_nv12_planes(bytes, stride, bytes + size_t{stride} * height, stride, width, height);
}

bool GdiPicture::set_nv12_planes(const uint8_t* luma, uint32_t luma_stride, const uint8_t* chroma,
                                 uint32_t chroma_stride, uint32_t width, uint32_t height) {
  if (!luma || !chroma || width < 2 || height < 2 || luma_stride < width || chroma_stride < width) return false;
  pixels_.resize(size_t{width} * 4 * height);
  if (libyuv::NV12ToARGBMatrix(luma, static_cast<int>(luma_stride), chroma, static_cast<int>(chroma_stride),
                               pixels_.data(), static_cast<int>(width * 4), &libyuv::kYuvF709Constants,
                               static_cast<int>(width), static_cast<int>(height)) != 0)
    return false;
  width_ = width;
  height_ = height;
  return true;
}

void GdiPicture::set_cursor(const uint8_t* bgra, uint32_t width, uint32_t height, int32_t hot_x, int32_t hot_y) {
  drop_cursor();
  if (!bgra || width == 0 || height == 0) return;
  const BITMAPINFO bi = top_down_bgra(width, height);
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return;
  HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) {
    if (bitmap) DeleteObject(bitmap);
    DeleteDC(dc);
    LOG_WARN("presenter: no GDI bitmap for a %ux%u cursor", width, height);
    return;
  }
  // AlphaBlend takes premultiplied colour.
  uint8_t* out = static_cast<uint8_t*>(bits);
  for (size_t i = 0; i < size_t{width} * height * 4; i += 4) {
    const uint32_t a = bgra[i + 3];
    for (int c = 0; c < 3; ++c) out[i + c] = static_cast<uint8_t>((bgra[i + c] * a + 127) / 255);
    out[i + 3] = static_cast<uint8_t>(a);
  }
  GdiFlush();
  cursor_dc_ = dc;
  cursor_bitmap_ = bitmap;
  cursor_old_ = SelectObject(dc, bitmap);
  cursor_width_ = width;
  cursor_height_ = height;
  hot_x_ = hot_x;
  hot_y_ = hot_y;
}

void GdiPicture::drop_cursor() {
  if (cursor_dc_) {
    SelectObject(cursor_dc_, cursor_old_);
    DeleteDC(cursor_dc_);
  }
  if (cursor_bitmap_) DeleteObject(cursor_bitmap_);
  cursor_dc_ = nullptr;
  cursor_bitmap_ = nullptr;
  cursor_old_ = nullptr;
  cursor_width_ = cursor_height_ = 0;
}

bool GdiPicture::clear(HWND window, uint32_t width, uint32_t height) {
  const WindowDc dc(window);
  if (!dc.get()) return false;
  fill_black(dc.get(), 0, 0, static_cast<LONG>(width), static_cast<LONG>(height));
  return true;
}

bool GdiPicture::draw(HWND window, const GdiView& v) {
  if (!has_picture()) return clear(window, v.back_width, v.back_height);
  const WindowDc dc(window);
  if (!dc.get()) return false;
  const float cw = static_cast<float>(width_) * v.crop_width;
  const float ch = static_cast<float>(height_) * v.crop_height;
  const FitRectF r = fit_rect(static_cast<float>(v.back_width), static_cast<float>(v.back_height), cw, ch, v.zoom,
                              v.pan_x, v.pan_y);
  const LONG left = std::lround(r.x);
  const LONG top = std::lround(r.y);
  const LONG right = std::lround(r.x + r.width);
  const LONG bottom = std::lround(r.y + r.height);
  const LONG bw = static_cast<LONG>(v.back_width);
  const LONG bh = static_cast<LONG>(v.back_height);
  fill_black(dc.get(), 0, 0, bw, std::min(top, bh));
  fill_black(dc.get(), 0, std::max<LONG>(bottom, 0), bw, bh);
  fill_black(dc.get(), 0, std::max<LONG>(top, 0), std::min(left, bw), std::min(bottom, bh));
  fill_black(dc.get(), std::max<LONG>(right, 0), std::max<LONG>(top, 0), bw, std::min(bottom, bh));
  if (right <= left || bottom <= top) return true;

  // The source rows handed over are exactly the crop's, so the DIB's origin
  // (top or bottom) cannot shift them.
  const LONG sx = std::clamp<LONG>(std::lround(v.crop_x * static_cast<float>(width_)), 0,
                                   static_cast<LONG>(width_) - 1);
  const LONG sy = std::clamp<LONG>(std::lround(v.crop_y * static_cast<float>(height_)), 0,
                                   static_cast<LONG>(height_) - 1);
  const LONG sw = std::clamp<LONG>(std::lround(cw), 1, static_cast<LONG>(width_) - sx);
  const LONG sh = std::clamp<LONG>(std::lround(ch), 1, static_cast<LONG>(height_) - sy);
  const BITMAPINFO bi = top_down_bgra(width_, static_cast<uint32_t>(sh));
  const uint8_t* rows = pixels_.data() + static_cast<size_t>(sy) * width_ * 4;
  int lines = 0;
  const LONG dw = right - left;
  const LONG dh = bottom - top;
  if (dw == sw && dh == sh) {
    lines = SetDIBitsToDevice(dc.get(), left, top, static_cast<DWORD>(sw), static_cast<DWORD>(sh), sx, 0, 0,
                              static_cast<UINT>(sh), rows, &bi, DIB_RGB_COLORS);
  } else if (left >= 0 && top >= 0 && right <= bw && bottom <= bh) {
    // The picture fits the window at another size (the usual case): scaled
    // here with a box filter, then copied 1:1. GDI's HALFTONE stretch gives
    // the same look at several times the cost (under Wine a float per
    // channel per pixel: 10-20 ms a 1280x720 picture).
    scaled_.resize(static_cast<size_t>(dw) * static_cast<size_t>(dh) * 4);
    libyuv::ARGBScale(rows + static_cast<size_t>(sx) * 4, static_cast<int>(width_) * 4, static_cast<int>(sw),
                      static_cast<int>(sh), scaled_.data(), static_cast<int>(dw) * 4, static_cast<int>(dw),
                      static_cast<int>(dh), libyuv::kFilterBox);
    const BITMAPINFO sbi = top_down_bgra(static_cast<uint32_t>(dw), static_cast<uint32_t>(dh));
    lines = SetDIBitsToDevice(dc.get(), left, top, static_cast<DWORD>(dw), static_cast<DWORD>(dh), 0, 0, 0,
                              static_cast<UINT>(dh), scaled_.data(), &sbi, DIB_RGB_COLORS);
  } else {
    // Zoomed past the window's edges: GDI scales only the part it shows.
    SetStretchBltMode(dc.get(), HALFTONE);
    SetBrushOrgEx(dc.get(), 0, 0, nullptr);
    lines = StretchDIBits(dc.get(), left, top, right - left, bottom - top, sx, 0, sw, sh, rows, &bi, DIB_RGB_COLORS,
                          SRCCOPY);
  }
  if (lines == 0) return false;
  const bool whole = v.crop_width >= 1 && v.crop_height >= 1 && v.crop_x <= 0 && v.crop_y <= 0;
  if (v.cursor && whole && has_cursor())
    draw_cursor(dc.get(), r, v.cursor_x, v.cursor_y);
  return true;
}

void GdiPicture::draw_cursor(HDC dc, const FitRectF& view, int32_t x, int32_t y) {
  // As the Direct3D road places it: at its own size, its hot spot on the
  // scaled position, whole pixels with halves away from zero.
  const double left = std::round(view.width / static_cast<float>(width_) * static_cast<float>(x) + view.x - hot_x_);
  const double top = std::round(view.height / static_cast<float>(height_) * static_cast<float>(y) + view.y - hot_y_);
  if (std::fabs(left) > kCursorFarOff || std::fabs(top) > kCursorFarOff) return;
  if (left + cursor_width_ <= view.x || top + cursor_height_ <= view.y || left >= view.x + view.width ||
      top >= view.y + view.height)
    return;
  const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  const int w = static_cast<int>(cursor_width_);
  const int h = static_cast<int>(cursor_height_);
  GdiAlphaBlend(dc, static_cast<int>(left), static_cast<int>(top), w, h, cursor_dc_, 0, 0, w, h, blend);
}

}  // namespace kelvaron
