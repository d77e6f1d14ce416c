/*
 * Gets a window's DPI from the per-window call where the system offers it, else from its device
 * context.
 */
#include "core/base/WindowDpi.h"

#include <mutex>

namespace kelvaron {

unsigned dpiForWindow(HWND window) {
  using GetDpi = UINT(WINAPI*)(HWND);
  static std::once_flag once;
  static GetDpi get_dpi = nullptr;
  std::call_once(once, [] {
    if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
      // Looked up by name because older Windows versions lack this export.
      get_dpi = reinterpret_cast<GetDpi>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
    }
  });
  if (get_dpi) return get_dpi(window);
  HDC dc = GetDC(window);
  if (!dc) return 96;
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(window, dc);
  return dpi > 0 ? static_cast<unsigned>(dpi) : 96;
}

}  // namespace kelvaron
