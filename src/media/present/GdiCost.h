// What drawing one picture of a given size with GDI costs on this machine:
// the yardstick the presenter holds Direct3D's presents against. A device
// that renders on the CPU takes 10-40 ms per 720p picture under Wine, where
// GDI draws it in well under one; a graphics card stays within a few
// milliseconds of GDI at any size.
//
// Threads: any.
#pragma once

#include <cstdint>

namespace kelvaron {

// The faster of two 1:1 draws of a `width` x `height` picture into a memory
// bitmap of that size, in milliseconds on `clock`; -1 for a zero size or when
// GDI refuses the bitmap.
int64_t measure_gdi_draw_ms(uint32_t width, uint32_t height, int64_t (*clock)());

}  // namespace kelvaron
