// Geometry and colour records of the toolkit. All lengths are float
// device-independent pixels (DIPs, 1/96 inch); a window converts them to
// device pixels with scale = DPI / 96 only where it talks to Win32.
#pragma once

#include <d2d1.h>

namespace ui {

struct Point {
  float x = 0;
  float y = 0;
};

struct Size {
  float width = 0;
  float height = 0;
};

// Empty when right <= left or bottom <= top.
struct Rect {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;

  float Width() const { return right - left; }
  float Height() const { return bottom - top; }
  bool Empty() const { return !(right > left) || !(bottom > top); }
  // Left and top edges inside, right and bottom edges outside.
  bool Contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  Rect Offset(float dx, float dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  Rect Inflate(float d) const { return {left - d, top - d, right + d, bottom + d}; }
  D2D1_RECT_F ToD2D() const { return D2D1::RectF(left, top, right, bottom); }
};

// Intersection; an inverted result is collapsed onto its left or top edge.
inline Rect Intersect(const Rect& a, const Rect& b) {
  Rect r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
         a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// r, g, b, a in 0..1 with straight (not premultiplied) alpha: the layout of
// the Direct2D colour record, so a Color can be handed to Direct2D as is.
struct Color {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 1;

  const D2D1_COLOR_F& ToD2D() const { return *reinterpret_cast<const D2D1_COLOR_F*>(this); }
  Color WithAlpha(float alpha) const { return {r, g, b, alpha}; }
};
static_assert(sizeof(Color) == sizeof(D2D1_COLOR_F), "Color must keep the Direct2D colour layout");

// #RRGGBB with an optional alpha.
constexpr Color Rgb(unsigned rgb, float alpha = 1.0f) {
  return {static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
          static_cast<float>(rgb & 0xFF) / 255.0f, alpha};
}

}  // namespace ui
