// Drawing into pixels for the toolkit tests: a Surface whose target is a WIC
// bitmap (the way a window snapshot draws), pixel reads of WIC bitmaps, PNG
// files and the screen. Direct2D needs the run's Xvfb.
#pragma once

#include <windows.h>
#include <wincodec.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/draw/Geometry.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Surface.h"
#include "ui/draw/TextStyles.h"

namespace kvtest {

// Initialises COM (single-threaded apartment) on the calling thread once.
void use_com();

// 0xAARRGGBB, the way a 32-bit BGRA pixel reads as a little-endian word.
uint32_t argb(const ui::Color& c);
uint8_t channel(uint32_t pixel, int shift);  // 0 blue, 8 green, 16 red, 24 alpha
// Largest difference of the r, g, b channels.
int rgb_distance(uint32_t a, uint32_t b);

struct Pixels {
  UINT width = 0;
  UINT height = 0;
  std::vector<uint32_t> data;  // rows top to bottom
  uint32_t at(int x, int y) const { return data[static_cast<size_t>(y) * width + x]; }
  bool empty() const { return data.empty(); }
};

Pixels read_wic_bitmap(IWICBitmapSource* bitmap);
Pixels decode_png(const std::wstring& path);
// The screen's pixels of a rectangle in screen coordinates, by BitBlt.
Pixels screen_pixels(const RECT& rect);

// A Surface drawing into a WIC bitmap of a size in DIPs at a DPI, with the
// window's text styles made on it.
class Canvas {
 public:
  Canvas(float widthDip, float heightDip, unsigned dpi = 96);
  bool ok() const { return ok_; }
  // One pass: the whole bitmap cleared to the background, then `draw`.
  bool Draw(const std::function<void(ui::Painter&)>& draw, const ui::Color& background = ui::Rgb(0xFFFFFF));
  Pixels Read() const;
  // Pixel of a DIP point.
  uint32_t AtDip(const Pixels& p, float x, float y) const;

  ui::Surface surface;
  ui::TextStyles styles;

 private:
  bool ok_ = false;
};

}  // namespace kvtest
