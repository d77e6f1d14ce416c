/*
 * Answers monitor questions through a replaceable provider: monitors() returns whatever g_provider
 * points at, and the base MonitorProvider passes each question on to Win32. monitor_work_area uses
 * the current provider for both its first try and its fallback, so an installed test provider
 * decides both.
 */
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
  // GetMonitorInfoW fails unless cbSize holds the structure's size beforehand.
  info.cbSize = sizeof(info);
  if (!monitor || !GetMonitorInfoW(monitor, &info)) return false;
  *out = info.rcWork;
  return true;
}

bool MonitorProvider::monitor_rect(HMONITOR monitor, RECT* out) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!monitor || !GetMonitorInfoW(monitor, &info)) return false;
  *out = info.rcMonitor;
  return true;
}

std::vector<HMONITOR> MonitorProvider::all() {
  std::vector<HMONITOR> list;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
        // The callback captures nothing, so the list's address travels through the LPARAM;
        // returning TRUE keeps the enumeration going.
        reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(monitor);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&list));
  return list;
}

MonitorProvider& monitors() { return *g_provider; }

bool monitor_work_area(HMONITOR monitor, RECT* out) {
  if (monitors().work_area(monitor, out)) return true;
  // The primary monitor holds the desktop origin, so the point (0, 0) finds it.
  return monitors().work_area(monitors().from_point(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), out);
}

#if defined(KELVARON_TEST_BUILD)
void set_monitor_provider_for_tests(MonitorProvider* provider) { g_provider = provider ? provider : &g_system; }
#endif

}  // namespace kelvaron
