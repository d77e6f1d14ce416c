#include "app/shell/Monitors.h"

namespace kelvaron {

namespace {
MonitorProvider g_system;
MonitorProvider* g_provider = &g_system;
}  // namespace

HMONITOR MonitorProvider::from_window(HWND window, DWORD flags) { return MonitorFromWindow(window, flags); }
HMONITOR MonitorProvider::from_rect(const RECT& rect, DWORD flags) { return MonitorFromRect(&rect, flags); }
HMONITOR MonitorProvider::from_point(POINT point, DWORD flags) { return MonitorFromPoint(point, flags); }

bool MonitorProvider::work_area(HMONITOR monitor, RECT* out) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!monitor || !GetMonitorInfoW(monitor, &info)) return false;
  *out = info.rcWork;
  return true;
}

MonitorProvider& monitors() { return *g_provider; }

bool monitor_work_area(HMONITOR monitor, RECT* out) {
  if (monitors().work_area(monitor, out)) return true;
  return monitors().work_area(monitors().from_point(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), out);
}

#if defined(KELVARON_TEST_BUILD)
void set_monitor_provider_for_tests(MonitorProvider* provider) { g_provider = provider ? provider : &g_system; }
#endif

}  // namespace kelvaron
