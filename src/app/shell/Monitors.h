// Which monitor a window, rectangle or point is on, and that monitor's work
// area: the questions the application's window placement asks the system.
// Tests install a provider of their own to stand in for monitors Xvfb lacks
// (a second screen, an owner on another monitor).
//
// UI thread only.
#pragma once

#include <windows.h>

#include <vector>

namespace kelvaron {

class MonitorProvider {
 public:
  virtual ~MonitorProvider() = default;
  // The flags are MonitorFromWindow's (MONITOR_DEFAULTTO...).
  virtual HMONITOR from_window(HWND window, DWORD flags);
  virtual HMONITOR from_rect(const RECT& rect, DWORD flags);
  virtual HMONITOR from_point(POINT point, DWORD flags);
  // False when the monitor is unknown.
  virtual bool work_area(HMONITOR monitor, RECT* out);
  // The monitor's whole rectangle; false when the monitor is unknown.
  virtual bool monitor_rect(HMONITOR monitor, RECT* out);
  // Every monitor, in the system's enumeration order.
  virtual std::vector<HMONITOR> all();
};

MonitorProvider& monitors();

// The work area of the monitor, or of the primary monitor when the monitor is
// unknown; false only when neither can be read.
bool monitor_work_area(HMONITOR monitor, RECT* out);

#if defined(KELVARON_TEST_BUILD)
// nullptr restores the system's monitors. The provider must outlive its use.
void set_monitor_provider_for_tests(MonitorProvider* provider);
#endif

}  // namespace kelvaron
