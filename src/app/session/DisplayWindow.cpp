/*
 * Puts a session display into a top-level window of its own and decides where on the monitors it
 * goes. The constructor creates the hidden window and the view inside it, place() then picks a
 * monitor, computes the rectangle and shows it, and destroy() takes both down. windowProc finds
 * the object through the window's user data, which is set during creation and cleared before
 * destruction. Monitors are reached through one process-wide MonitorList that set_monitor_list()
 * can replace.
 */
#include "app/session/DisplayWindow.h"

#include <dwmapi.h>

#include <algorithm>

#include "app/shell/ProgramIcon.h"
#include "core/base/Log.h"
#include "core/base/WindowDpi.h"

namespace kelvaron {

namespace {

constexpr DWORD kDwmDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE, missing from MinGW's dwmapi.h

// Asks Windows anew on each call, so monitors plugged in or removed between two calls are taken
// into account.
class SystemMonitors : public MonitorList {
 public:
  std::vector<MonitorWorkArea> others(HMONITOR own) override {
    struct Walk {
      HMONITOR own;
      std::vector<MonitorWorkArea> found;
    } walk{own, {}};
    // The callback is a plain function pointer and cannot capture, so the results travel through
    // the LPARAM. Pointing at a local is fine because the enumeration finishes before the call
    // returns.
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
          Walk* w = reinterpret_cast<Walk*>(data);
          if (monitor == w->own) return TRUE;
          MONITORINFO info{};
          info.cbSize = sizeof info;
          // A monitor whose data cannot be read is left out, and returning TRUE carries on with
          // the next one.
          if (GetMonitorInfoW(monitor, &info)) w->found.push_back({monitor, info.rcWork});
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&walk));
    return walk.found;
  }
  RECT workArea(HMONITOR monitor) override {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    // Falls back to the full primary screen, so the caller gets a usable rectangle even if the
    // monitor has gone.
    if (!GetMonitorInfoW(monitor, &info)) return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    return info.rcWork;
  }
};

std::shared_ptr<MonitorList>& monitor_list() {
  static std::shared_ptr<MonitorList> list = std::make_shared<SystemMonitors>();
  return list;
}

bool register_display_class() {
  // Registration is tried once per process and its result kept, so a failure is not retried. A
  // class that already exists counts as success.
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &DisplayWindow::windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hIcon = load_app_icon(32);
    wc.hIconSm = load_app_icon(16);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = kDisplayWindowClass;
    if (RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) return true;
    LOG_ERROR("display window: RegisterClassExW failed %lu", GetLastError());
    return false;
  }();
  return registered;
}

}  // namespace

void set_monitor_list(std::shared_ptr<MonitorList> list) {
  // Passing null restores the system's own monitors.
  monitor_list() = list ? std::move(list) : std::make_shared<SystemMonitors>();
}

// Computes the outer rectangle from the client size plus the frame. Width is fitted first, then
// height: if the share were 0.5, a 1920x1080 display on a 1920x1040 work area would start at
// 960x540, exceed the height limit of 520 and end at 924x520.
RECT place_display_window(const RECT& work, bool otherMonitor, int displayWidth, int displayHeight, int index,
                          SIZE frame) {
  const double share = otherMonitor ? kDisplayShareOther : kDisplayShareOwn;
  // An unknown display size is treated as 16:9, which also keeps both this division and the one by
  // the aspect below away from zero.
  const double aspect = displayWidth <= 0 || displayHeight <= 0
                            ? 0.5625
                            : static_cast<double>(displayHeight) / static_cast<double>(displayWidth);
  const int workWidth = work.right - work.left;
  const int workHeight = work.bottom - work.top;
  int width = static_cast<int>(workWidth * share);
  int height = static_cast<int>(width * aspect);
  const int heightLimit = static_cast<int>(workHeight * share);
  if (height > heightLimit) {
    height = heightLimit;
    width = static_cast<int>(height / aspect);
  }
  // The minimums are applied last and separately, so a very small result may lose the display's
  // proportions.
  width = std::max(width, kDisplayWindowMinWidth);
  height = std::max(height, kDisplayWindowMinHeight);
  const int outerWidth = width + frame.cx;
  const int outerHeight = height + frame.cy;
  int x = 0;
  int y = 0;
  if (otherMonitor) {
    x = work.left + (workWidth - outerWidth) / 2;
    y = work.top + (workHeight - outerHeight) / 2;
  } else {
    // On the session's own monitor the windows step down and left from the top right corner: index
    // 0 is one step in, index 1 two, so they do not cover each other exactly.
    const int offset = (index + 1) * kDisplayCascadeStep;
    x = work.right - offset - outerWidth;
    y = work.top + offset;
  }
  // A window larger than the work area keeps its left and top edges inside, so the overflow goes
  // to the right and bottom.
  x = std::max(x, static_cast<int>(work.left));
  y = std::max(y, static_cast<int>(work.top));
  return RECT{x, y, x + outerWidth, y + outerHeight};
}

// A failed step leaves window or view.window null instead of throwing; the other methods check for
// that.
DisplayWindow::DisplayWindow(SessionEngine* engine, const std::wstring& title) {
  if (!register_display_class()) return;
  // Messages sent while this call runs reach the object before window is assigned, and fitView()
  // ignores them; that is why it is called explicitly at the end.
  window = CreateWindowExW(WS_EX_APPWINDOW, kDisplayWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                           CW_USEDEFAULT, CW_USEDEFAULT, kDisplayWindowWidth, kDisplayWindowHeight, nullptr, nullptr,
                           GetModuleHandleW(nullptr), this);
  if (!window) {
    LOG_ERROR("display window: CreateWindowExW failed %lu", GetLastError());
    return;
  }
  const BOOL dark = TRUE;
  // The result is not checked: where the attribute is not supported, the title bar simply keeps
  // its normal look.
  DwmSetWindowAttribute(window, kDwmDarkMode, &dark, sizeof dark);
  view.create(engine, window, true);
  if (!view.window) return;
  ShowWindow(view.window, SW_SHOWNA);
  fitView();
}

DisplayWindow::~DisplayWindow() { destroy(); }

void DisplayWindow::place(HWND sessionWindow, int displayWidth, int displayHeight, int index) {
  if (!window) return;
  MonitorList& monitors = *monitor_list();
  const HMONITOR own = MonitorFromWindow(sessionWindow, MONITOR_DEFAULTTONEAREST);
  const std::vector<MonitorWorkArea> others = monitors.others(own);
  // Extra windows first take one other monitor each. With two of them, indices 0 and 1 go there
  // and index 2 cascades on the session's own monitor.
  const bool other = index >= 0 && static_cast<size_t>(index) < others.size();
  const RECT work = other ? others[static_cast<size_t>(index)].work : monitors.workArea(own);
  const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  const DWORD exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  // Measures the frame by growing a 100x100 client area: an outer size of 116x139 means a frame of
  // 16x39.
  RECT outer{0, 0, 100, 100};
  if (!AdjustWindowRectExForDpi(&outer, style, FALSE, exStyle, dpiForWindow(window))) {
    AdjustWindowRectEx(&outer, style, FALSE, exStyle);
  }
  const SIZE frame{outer.right - outer.left - 100, outer.bottom - outer.top - 100};
  const RECT r = place_display_window(work, other, displayWidth, displayHeight, index, frame);
  // Placing and showing both avoid activation, so the keyboard stays with the window the user is
  // working in.
  SetWindowPos(window, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOACTIVATE | SWP_NOZORDER);
  ShowWindow(window, SW_SHOWNA);
}

void DisplayWindow::fitView() {
  if (!window || !view.window) return;
  RECT client{};
  GetClientRect(window, &client);
  // The client rectangle starts at 0,0, so its right and bottom are the width and height.
  SetWindowPos(view.window, nullptr, 0, 0, client.right, client.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
}

void DisplayWindow::destroy() {
  view.destroy();
  if (window) {
    // Cleared first, so that messages sent during DestroyWindow go to the default procedure and do
    // not reach an object that is being torn down.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
    window = nullptr;
  }
  onClosed = nullptr;
}

LRESULT CALLBACK DisplayWindow::windowProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  // The creation parameter is the object itself, passed by the constructor. Messages that arrive
  // before this one find no object and take the default path.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(hwnd, message, wp, lp);
  }
  auto* self = reinterpret_cast<DisplayWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, message, wp, lp);
  switch (message) {
    case WM_SIZE:
      self->fitView();
      return 0;
    case WM_SETFOCUS:
      // Keyboard input belongs to the view, so focus given to the frame is handed on.
      if (self->view.window && IsWindowVisible(self->view.window)) SetFocus(self->view.window);
      return 0;
    case WM_CLOSE: {
      // Closing hides the window and skips the default handling, which would destroy it; the
      // object decides when that happens.
      ShowWindow(hwnd, SW_HIDE);
      // The callback may destroy the window's entry later, never now: the
      // pane posts its own update.
      const std::function<void()> closed = self->onClosed;
      if (closed) closed();
      return 0;
    }
    case WM_DPICHANGED: {
      // Windows suggests a rectangle for the new DPI. Applying it changes the size, and the
      // resulting WM_SIZE refits the view.
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, message, wp, lp);
  }
}

}  // namespace kelvaron
