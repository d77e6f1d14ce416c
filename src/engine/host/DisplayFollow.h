// The pieces of display follow that look at the desktop: which display of
// the list a monitor is, and which foreground windows count as the place the
// person at the host works in.
//
// Any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "media/capture/Displays.h"

namespace kelvaron {

// The id of the first display whose left and top equal the monitor's; -1 for
// a null monitor, a failed look-up or no match. `rect_of` reads the monitor's
// desktop rectangle (GetMonitorInfoW when empty).
int display_index_of_monitor(const std::vector<DisplayRecord>& list, HMONITOR monitor,
                             const std::function<bool(HMONITOR, RECT*)>& rect_of = nullptr);

// Whether `window` is one the person works in: visible, not minimised, of
// another process than `own_pid`, and neither the desktop nor a taskbar.
bool window_counts_for_follow(HWND window, DWORD own_pid);

}  // namespace kelvaron
