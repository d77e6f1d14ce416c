// Where the controller points on this computer's screen: a purple arrow with
// a name tag in a click-through, topmost, colour-keyed layered window, kept
// out of the screen capture where Windows allows it, so that the person here
// sees the spot and the controller's picture does not show the arrow.
//
// The drawing is cached per (DPI, label): following a moving pointer costs
// one SetWindowPos per update. Hiding keeps the window and the drawing.
//
// UI thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace kelvaron {

constexpr wchar_t kPointerOverlayClass[] = L"KelvaronPointer";
constexpr size_t kPointerLabelUnits = 24;
constexpr COLORREF kPointerColourKey = RGB(255, 0, 255);
constexpr COLORREF kPointerAccent = RGB(108, 92, 231);
constexpr COLORREF kPointerOutline = RGB(32, 32, 40);

// The tag's text: the name, "对方" for none, cut to 24 units with "…".
std::wstring pointerLabel(const std::wstring& name);

// Replaces the monitor DPI lookup (null restores GetDpiForMonitor).
using MonitorDpiLookup = UINT (*)(POINT screenPoint);
void set_pointer_dpi_for_tests(MonitorDpiLookup lookup);

class PointerOverlay {
 public:
  PointerOverlay() = default;
  ~PointerOverlay();
  PointerOverlay(const PointerOverlay&) = delete;
  PointerOverlay& operator=(const PointerOverlay&) = delete;

  // Puts the arrow's tip at screen pixel (x, y) with the name's tag.
  void show(int x, int y, const std::wstring& name);
  void hide();
  // Redraws the bitmap for the current dpi and label.
  bool draw();
  void releaseBitmap();

  HWND window = nullptr;
  HDC memoryDc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ previousBitmap = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
  uint32_t dpi = 0;
  std::wstring label;
  bool shown = false;
  int32_t redraws = 0;  // drawings made, for the log and the benchmark

 private:
  bool createWindow();
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

}  // namespace kelvaron
