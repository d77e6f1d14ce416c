// A screen-like picture sequence for the media benchmarks: a white desktop
// full of dark text-like strokes, with a window (title bar, its own text)
// that moves across it a few pixels per frame.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace bench {

inline void fill_rect(std::vector<uint8_t>& p, int w, int h, int x0, int y0, int x1, int y1, uint32_t bgra) {
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > w) x1 = w;
  if (y1 > h) y1 = h;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) std::memcpy(&p[(static_cast<size_t>(y) * w + x) * 4], &bgra, 4);
}

// Rows of "words": short runs of glyph-sized stroke patterns.
inline void draw_text(std::vector<uint8_t>& p, int w, int h, int x0, int y0, int x1, int y1, uint32_t seed,
                      uint32_t ink) {
  uint32_t s = seed;
  auto next = [&s] { return s = s * 1664525u + 1013904223u; };
  for (int line = y0 + 4; line + 12 < y1; line += 18) {
    int x = x0 + 6;
    while (x + 8 < x1) {
      const int letters = 2 + static_cast<int>(next() % 9);
      for (int l = 0; l < letters && x + 8 < x1; ++l, x += 8) {
        const uint32_t glyph = next();
        for (int gy = 0; gy < 12; ++gy)
          for (int gx = 0; gx < 6; ++gx)
            if ((glyph >> ((gy * 6 + gx) % 31)) & 1 && ((gx + gy) & 1))
              fill_rect(p, w, h, x + gx, line + gy, x + gx + 1, line + gy + 1, ink);
      }
      x += 8;
    }
  }
}

inline std::vector<uint8_t> screen_frame(int w, int h, int index) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
  fill_rect(p, w, h, 0, 0, w, h, 0xFFFFFFFFu);
  draw_text(p, w, h, 0, 0, w, h, 12345, 0xFF202020u);
  const int ww = w / 3, wh = h / 3;
  const int wx = (index * 6) % (w - ww), wy = h / 4 + (index * 2) % (h / 4);
  fill_rect(p, w, h, wx, wy, wx + ww, wy + wh, 0xFFF4F4F4u);
  fill_rect(p, w, h, wx, wy, wx + ww, wy + 24, 0xFF7A4A20u);
  draw_text(p, w, h, wx, wy + 24, wx + ww, wy + wh, 777, 0xFF101010u);
  return p;
}

}  // namespace bench
