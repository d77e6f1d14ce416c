/*
 * Reads the system cursor through GDI, either as a BGRA image of its own or drawn into a frame.
 * capture scales the position and lets cache_shape read the shape again when the handle changes or
 * the cached copy grows old; read_cursor_shape fetches the bitmaps and compose_cursor_shape
 * decides how to derive alpha. The object keeps the last good shape and position, which later
 * shots reuse. Apart from that state, locate_cursor finds the clipped rectangle through
 * place_cursor, and draw_cursor needs that result to blend the cursor into the caller's pixels.
 */
#include "media/capture/CursorCapture.h"

#include <algorithm>
#include <cstring>

#include "core/base/BitmapInfo.h"

namespace kelvaron {
namespace {

constexpr uint8_t kOutlineAlpha = 230;
constexpr int kMinVisiblePixels = 5;
constexpr uint8_t kVisibleAlpha = 16;

// GetIconInfo creates new bitmaps that the caller must delete; the destructor does so on each
// return path. A copy would delete them twice.
struct IconBitmaps {
  ICONINFO info{};
  bool ok = false;
  explicit IconBitmaps(HCURSOR handle) { ok = handle && GetIconInfo(handle, &info); }
  ~IconBitmaps() {
    if (info.hbmMask) DeleteObject(info.hbmMask);
    if (info.hbmColor) DeleteObject(info.hbmColor);
  }
};

inline void put(uint8_t* p, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  p[0] = b, p[1] = g, p[2] = r, p[3] = a;
}

bool is_black(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0; }

// Whether one of the four neighbours of (x, y) satisfies `test`.
template <typename Test>
bool neighbour(int32_t x, int32_t y, int32_t w, int32_t h, Test test) {
  // The bounds are tested first, so `test` never gets a coordinate outside the image.
  return (x > 0 && test(x - 1, y)) || (x + 1 < w && test(x + 1, y)) || (y > 0 && test(x, y - 1)) ||
         (y + 1 < h && test(x, y + 1));
}

}  // namespace

bool read_bitmap_bgra(HBITMAP bitmap, int32_t* width, int32_t* height, std::vector<uint8_t>* pixels) {
  pixels->clear();
  BITMAP bm{};
  if (!bitmap || !GetObjectW(bitmap, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0) return false;
  // A larger bitmap is cut, not scaled, which also bounds the buffer.
  const int32_t w = std::min<int32_t>(bm.bmWidth, kMaxCursorShapeSide);
  const int32_t h = std::min<int32_t>(bm.bmHeight, kMaxCursorShapeSide);
  BITMAPINFO bi = top_down_bgra_info(w, h);
  pixels->resize(static_cast<size_t>(w) * h * 4);
  HDC dc = GetDC(nullptr);
  const int lines = GetDIBits(dc, bitmap, 0, static_cast<UINT>(h), pixels->data(), &bi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  if (lines <= 0) {
    pixels->clear();
    return false;
  }
  *width = w;
  *height = h;
  return true;
}

// A set mask pixel keeps the screen and XORs the colour onto it. BGRA cannot express that
// inversion, so an inverting pixel becomes opaque black, and a transparent pixel beside one
// becomes a nearly opaque white outline that keeps it visible on dark ground. Other set mask
// pixels stay transparent, and clear ones take the colour at full alpha.
void compose_masked_cursor(const uint8_t* colour, const uint8_t* mask, int32_t w, int32_t h,
                           std::vector<uint8_t>* out) {
  out->assign(static_cast<size_t>(w) * h * 4, 0);
  auto at = [w](int32_t x, int32_t y) { return (static_cast<size_t>(y) * w + x) * 4; };
  auto inverting = [&](int32_t x, int32_t y) { return mask[at(x, y)] != 0 && !is_black(colour + at(x, y)); };
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* o = out->data() + at(x, y);
      const uint8_t* c = colour + at(x, y);
      if (mask[at(x, y)] != 0) {
        if (!is_black(c)) {
          put(o, 0, 0, 0, 255);
        } else if (neighbour(x, y, w, h, inverting)) {
          put(o, 255, 255, 255, kOutlineAlpha);
        }
      } else {
        put(o, c[0], c[1], c[2], 255);
      }
    }
}

// The two masks give four cases: AND 1 with XOR 1 inverts the screen and is drawn black with a
// white outline; 1 with 0 is transparent unless it is part of that outline; 0 with 1 is white; 0
// with 0 is black.
void compose_mono_cursor(const uint8_t* and_mask, const uint8_t* xor_mask, int32_t w, int32_t h,
                         std::vector<uint8_t>* out) {
  out->assign(static_cast<size_t>(w) * h * 4, 0);
  auto at = [w](int32_t x, int32_t y) { return (static_cast<size_t>(y) * w + x) * 4; };
  auto inverting = [&](int32_t x, int32_t y) { return and_mask[at(x, y)] != 0 && xor_mask[at(x, y)] != 0; };
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* o = out->data() + at(x, y);
      const bool a = and_mask[at(x, y)] != 0;
      const bool xo = xor_mask[at(x, y)] != 0;
      if (a && xo) {
        put(o, 0, 0, 0, 255);
      } else if (a) {
        if (neighbour(x, y, w, h, inverting)) put(o, 255, 255, 255, kOutlineAlpha);
      } else if (xo) {
        put(o, 255, 255, 255, 255);
      } else {
        put(o, 0, 0, 0, 255);
      }
    }
}

bool compose_cursor_shape(const std::vector<uint8_t>* colour, int32_t cw, int32_t ch, const std::vector<uint8_t>* mask,
                          int32_t mw, int32_t mh, std::vector<uint8_t>* shape, int32_t* width, int32_t* height) {
  int32_t w = 0, h = 0;
  shape->clear();
  if (colour) {
    w = cw, h = ch;
    // A colour bitmap without an alpha channel reads back with alpha 0 throughout, so a single
    // non-zero value shows that the alpha is real and the mask can be ignored.
    bool any_alpha = false;
    for (size_t i = 3; i < colour->size(); i += 4) any_alpha |= (*colour)[i] != 0;
    if (any_alpha) {
      *shape = *colour;
    } else if (!mask || mw != cw || mh < ch) {
      *shape = *colour;
      // With neither alpha nor a mask that fits, black is taken as background: (0, 0, 0) becomes
      // transparent and (0, 0, 1) opaque.
      for (size_t i = 0; i < shape->size(); i += 4) (*shape)[i + 3] = is_black(&(*shape)[i]) ? 0 : 255;
    } else {
      compose_masked_cursor(colour->data(), mask->data(), w, h, shape);
    }
  } else {
    // A monochrome cursor stacks its AND mask above its XOR mask: a 32 x 64 bitmap is a 32 x 32
    // cursor whose XOR half starts at byte 4096.
    if (!mask || mw < 1 || mh < 2) return false;
    w = mw, h = mh / 2;
    compose_mono_cursor(mask->data(), mask->data() + static_cast<size_t>(w) * h * 4, w, h, shape);
  }
  // At least six pixels with alpha above 16 are required, so a blank or almost blank cursor counts
  // as unreadable.
  int visible = 0;
  for (size_t i = 3; i < shape->size(); i += 4) visible += (*shape)[i] > kVisibleAlpha;
  if (visible <= kMinVisiblePixels) return false;
  *width = w;
  *height = h;
  return true;
}

bool read_cursor_shape(HCURSOR handle, int32_t* hot_x, int32_t* hot_y, int32_t* width, int32_t* height,
                       std::vector<uint8_t>* pixels) {
  IconBitmaps icon(handle);
  if (!icon.ok) return false;
  int32_t mw = 0, mh = 0, cw = 0, ch = 0;
  std::vector<uint8_t> mask, colour;
  const bool has_mask = read_bitmap_bgra(icon.info.hbmMask, &mw, &mh, &mask);
  const bool has_colour = read_bitmap_bgra(icon.info.hbmColor, &cw, &ch, &colour);
  std::vector<uint8_t> shape;
  int32_t w = 0, h = 0;
  if (!compose_cursor_shape(has_colour ? &colour : nullptr, cw, ch, has_mask ? &mask : nullptr, mw, mh, &shape, &w,
                            &h))
    return false;
  *hot_x = static_cast<int32_t>(icon.info.xHotspot);
  *hot_y = static_cast<int32_t>(icon.info.yHotspot);
  *width = w;
  *height = h;
  *pixels = std::move(shape);
  return true;
}

// On failure the cached shape and its time stay as they were, so the next capture tries again. On
// success with the arrow, the shape is stored under the requested handle, so an unreadable cursor
// is not read afresh for each frame.
bool CursorCapture::cache_shape(HCURSOR handle, uint64_t now_ms, bool fall_back_to_arrow, CursorShot* shot) {
  int32_t hx = 0, hy = 0, w = 0, h = 0;
  std::vector<uint8_t> pixels;
  bool read = handle && read_cursor_shape(handle, &hx, &hy, &w, &h, &pixels);
  if (!read && fall_back_to_arrow) read = read_cursor_shape(LoadCursorW(nullptr, IDC_ARROW), &hx, &hy, &w, &h, &pixels);
  if (!read) return false;
  last_shape_time_ = now_ms;
  // Compares the content too, so a timed refresh that finds the same image under the same handle
  // reports no change.
  const bool is_new = handle != last_handle_ || hx != hot_x_ || hy != hot_y_ || w != width_ || h != height_ ||
                      pixels != pixels_;
  last_handle_ = handle;
  hot_x_ = hx, hot_y_ = hy, width_ = w, height_ = h;
  pixels_ = std::move(pixels);
  shot->changed = is_new;
  return true;
}

bool CursorCapture::capture(const RECT& rect, int32_t w, int32_t h, uint64_t now_ms, CursorShot* shot) {
  if (!shot || w < 2 || h < 2) return false;
  *shot = CursorShot{};
  CURSORINFO info{};
  info.cbSize = sizeof info;
  if (GetCursorInfo(&info) && info.hCursor) {
    const int64_t rw = rect.right - rect.left;
    const int64_t rh = rect.bottom - rect.top;
    if (rw <= 0 || rh <= 0) return false;
    // Maps the screen position into the w x h frame: with rect.left 1920, a width of 1920 and w
    // 1280, a cursor at 2880 gives 960 * 1280 / 1920 = 640. The result is not clamped and may lie
    // outside the frame.
    last_x_ = static_cast<int32_t>((info.ptScreenPos.x - rect.left) * static_cast<int64_t>(w) / rw);
    last_y_ = static_cast<int32_t>((info.ptScreenPos.y - rect.top) * static_cast<int64_t>(h) / rh);
    // The subtraction is unsigned, so a clock that steps back gives a huge age and the shape is
    // read again.
    const bool cached_fresh = info.hCursor == last_handle_ && !pixels_.empty() &&
                              now_ms - last_shape_time_ < static_cast<uint64_t>(kCursorShapeRefreshMs);
    if (!cached_fresh) cache_shape(info.hCursor, now_ms, true, shot);
    // When the new shape could not be read, the previous one is still shown.
    shot->visible = !pixels_.empty();
  } else {
    // No handle until a window of this process sets one: show the arrow.
    if (pixels_.empty()) {
      if (!cache_shape(nullptr, now_ms, true, shot) || pixels_.empty()) return true;
    }
    shot->visible = true;
  }
  shot->x = last_x_;
  shot->y = last_y_;
  shot->hot_x = hot_x_;
  shot->hot_y = hot_y_;
  shot->width = width_;
  shot->height = height_;
  shot->pixels = pixels_;
  return true;
}

// Scales the position, with the hot spot taken off, but not the image size. Then it clips to the
// frame: x = -10 with a 32-pixel image gives clip_x 0 and draw_width 22, while x = 1910 in a
// 1920-pixel frame gives draw_width 10.
bool place_cursor(const RECT& rect, int32_t pw, int32_t ph, POINT screen, int32_t hot_x, int32_t hot_y,
                  int32_t iw, int32_t ih, LocatedCursor* out) {
  const int64_t rw = rect.right - rect.left;
  const int64_t rh = rect.bottom - rect.top;
  if (pw <= 0 || ph <= 0 || rw <= 0 || rh <= 0) return false;
  out->screen = screen;
  out->x = static_cast<int32_t>((screen.x - rect.left - hot_x) * static_cast<int64_t>(pw) / rw);
  out->y = static_cast<int32_t>((screen.y - rect.top - hot_y) * static_cast<int64_t>(ph) / rh);
  out->clip_x = std::max(out->x, 0);
  out->clip_y = std::max(out->y, 0);
  out->draw_width = out->x + iw > pw ? pw - out->clip_x : iw + std::min(out->x, 0);
  out->draw_height = out->y + ih > ph ? ph - out->clip_y : ih + std::min(out->y, 0);
  // A cursor wholly outside gives a size of zero or less: x = -40 with 32 pixels leaves -8.
  return out->draw_width > 0 && out->draw_height > 0;
}

bool locate_cursor(const RECT& rect, int32_t pw, int32_t ph, LocatedCursor* out) {
  if (!out || pw <= 0 || ph <= 0) return false;
  CURSORINFO info{};
  info.cbSize = sizeof info;
  if (!GetCursorInfo(&info) || !info.hCursor) return false;
  IconBitmaps icon(info.hCursor);
  if (!icon.ok) return false;
  int32_t iw = 0, ih = 0;
  BITMAP bm{};
  // The colour bitmap has the cursor's true height; a mask used alone holds two stacked halves,
  // hence the division by 2.
  if (icon.info.hbmColor && GetObjectW(icon.info.hbmColor, sizeof bm, &bm) && bm.bmWidth > 0 && bm.bmHeight > 0) {
    iw = bm.bmWidth, ih = bm.bmHeight;
  } else if (icon.info.hbmMask && GetObjectW(icon.info.hbmMask, sizeof bm, &bm) && bm.bmWidth > 0 &&
             bm.bmHeight > 1) {
    iw = bm.bmWidth, ih = bm.bmHeight / 2;
  } else {
    iw = GetSystemMetrics(SM_CXCURSOR), ih = GetSystemMetrics(SM_CYCURSOR);
  }
  out->handle = info.hCursor;
  return place_cursor(rect, pw, ph, info.ptScreenPos, static_cast<int32_t>(icon.info.xHotspot),
                      static_cast<int32_t>(icon.info.yHotspot), iw, ih, out);
}

// `bgra` points at frame pixel (ox, oy) and `stride` is in bytes. The buffer must cover the whole
// clipped rectangle, since only the rectangle's own size is checked here.
void draw_cursor(uint8_t* bgra, int32_t stride, int32_t ox, int32_t oy, const LocatedCursor& c) {
  if (!bgra || !c.handle || c.draw_width <= 0 || c.draw_height <= 0) return;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = c.draw_width;
  // A negative height makes the bitmap top-down, so its row r matches row r of the frame.
  bi.bmiHeader.biHeight = -c.draw_height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return;
  HBITMAP dib = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!dib || !bits) {
    if (dib) DeleteObject(dib);
    DeleteDC(dc);
    return;
  }
  HGDIOBJ old = SelectObject(dc, dib);
  const size_t row = static_cast<size_t>(c.draw_width) * 4;
  auto source = [&](int32_t r) {
    return bgra + static_cast<ptrdiff_t>(c.clip_y - oy + r) * stride + static_cast<ptrdiff_t>(c.clip_x - ox) * 4;
  };
  // The frame's pixels go in first, so that DrawIconEx blends with or inverts the real background.
  for (int32_t r = 0; r < c.draw_height; ++r) std::memcpy(static_cast<uint8_t*>(bits) + r * row, source(r), row);
  GdiFlush();
  // The offset is negative when the cursor hangs over the left or top edge, and GDI cuts that part
  // off: x = -10 drops ten columns.
  DrawIconEx(dc, c.x - c.clip_x, c.y - c.clip_y, c.handle, 0, 0, 0, nullptr, DI_NORMAL);
  // GDI may batch its calls; the drawing must be complete before the bits are read directly.
  GdiFlush();
  for (int32_t r = 0; r < c.draw_height; ++r) std::memcpy(source(r), static_cast<uint8_t*>(bits) + r * row, row);
  // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
  // back first.
  SelectObject(dc, old);
  DeleteObject(dib);
  DeleteDC(dc);
}

}  // namespace kelvaron
