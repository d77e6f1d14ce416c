// The DPI of a window, for code that converts between DIPs and pixels.
#pragma once

#include <windows.h>

namespace kelvaron {

// GetDpiForWindow when user32 has it (looked up once per process), otherwise
// LOGPIXELSY of the window's device context; 96 when no device context can be
// had or the value is not positive. Any thread.
unsigned dpiForWindow(HWND window);

}  // namespace kelvaron
