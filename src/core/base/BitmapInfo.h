// The description GDI takes for a picture of 32-bit BGRA pixels stored top
// row first, as every picture of this program is held in memory.
#pragma once

#include <windows.h>

namespace kelvaron {

inline BITMAPINFO top_down_bgra_info(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

}  // namespace kelvaron
