// A child window made only to carry a presenter's swap chain, over the window
// that takes the input (which passes it through to its parent). When GDI takes
// over the drawing, such a surface is hidden and GDI draws into its parent:
// under Wine a window that once had a swap chain keeps an X window of its own
// above everything GDI draws into it, so the picture would never show there.
#pragma once

#include <windows.h>

namespace kelvaron {

// The window class of a presenter's surface, and the property that marks one.
inline constexpr wchar_t kPresentSurfaceClass[] = L"KelvaronPresentSurface";
inline constexpr wchar_t kPresentSurfaceProp[] = L"KelvaronPresentSurface";

// The presenter's surface inside `window`, or `window` itself without one.
inline HWND present_surface_of(HWND window) {
  const HWND surface = window ? FindWindowExW(window, nullptr, kPresentSurfaceClass, nullptr) : nullptr;
  return surface ? surface : window;
}

}  // namespace kelvaron
