// The window messages the session window's modes act on before the toolkit:
// the window's own hot keys while a page has the focus, mini mode's size
// limits, and the confinement and saved place around a move or resize.
#include "app/session/RemoteWindow.h"
#include "app/shell/Monitors.h"

namespace kelvaron {

namespace {

constexpr int kMiniMinTrackWidthDip = 200;
constexpr int kMiniMinTrackHeightDip = 120;

}  // namespace

bool RemoteWindow::modeMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (message) {
    case WM_MOVE:
      syncConfine();
      return false;
    case WM_GETMINMAXINFO: {
      if (!mini) return false;
      // The mini window maximizes to its monitor's work area and may be
      // made smaller than a normal session window.
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      const HMONITOR monitor = monitors().from_window(hwnd, MONITOR_DEFAULTTONEAREST);
      RECT work{};
      RECT whole{};
      if (monitors().work_area(monitor, &work) && monitors().monitor_rect(monitor, &whole)) {
        info->ptMaxPosition = POINT{work.left - whole.left, work.top - whole.top};
        info->ptMaxSize = POINT{work.right - work.left, work.bottom - work.top};
      }
      const int d = static_cast<int>(dpi);
      info->ptMinTrackSize = POINT{MulDiv(kMiniMinTrackWidthDip, d, 96), MulDiv(kMiniMinTrackHeightDip, d, 96)};
      result = 0;
      return true;
    }
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      if (!handleWindowKey(wParam, lParam)) return false;
      result = 0;
      return true;
    case WM_ENTERSIZEMOVE:
    case WM_EXITSIZEMOVE:
      sizing = message == WM_ENTERSIZEMOVE;
      syncConfine();
      if (!sizing) savePlace();
      return false;
    default:
      return false;
  }
}

}  // namespace kelvaron
