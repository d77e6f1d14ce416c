// Placing and showing the session window: the first time for a session it
// goes where the device's session window was last (fitted to the monitors
// there are now), else it is sized to the picture on the opener's monitor;
// then the opening mode applies. Every move, resize and end of a session
// stores the place again for each device among the tabs that has a picture.
#include <algorithm>
#include <cmath>
#include <string>

#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/shell/Monitors.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/store/DevicePrefs.h"

namespace kelvaron {

namespace {

// Name of the place record under each device's key in DevicePrefs.
constexpr char kPlaceName[] = "window";

std::string place_key(const SessionPane* pane) { return device_prefs_key(wide_to_utf8(pane->deviceCode)); }

}  // namespace

// Places and shows a hidden window for the pane; one already visible is just brought forward,
// keeping its place and mode.
void RemoteWindow::openAs(SessionPane* pane, int width, int height) {
  if (!hwnd || !pane) return;
  if (visible()) {
    activate();
    return;
  }
  bool savedMaximized = false;
  const bool restored = restorePlace(pane, &savedMaximized);
  // The default place is used once per window. Later, a device without a saved place gets the
  // window where it last was.
  if (!restored && !placed) defaultPlace(width, height);
  placed = true;
  maximizedBySetting = false;
  if (openMode == 1 || savedMaximized) {
    ShowWindow(hwnd, SW_SHOWMAXIMIZED);
    // True when the setting alone maximized the window. If the saved record was maximized too, it
    // stays false and savePlace keeps storing that state.
    maximizedBySetting = !savedMaximized;
  }
  activate();
  // Comes after activate because syncFloatBar needs a visible window to set up the float bar, and
  // because the placement recorded for leaving should be that of the shown window.
  if (openMode == 2) setFullscreen(true);
  static const char* const kModes[] = {"window", "maximized", "fullscreen"};
  LOG_INFO("session window: opened as %s (setting: %s, place %s)",
           fullscreen ? "fullscreen" : (IsZoomed(hwnd) ? "maximized" : "window"), kModes[std::clamp(openMode, 0, 2)],
           restored ? "restored" : "not saved for this device");
}

void RemoteWindow::activate() {
  if (!hwnd) return;
  // Restores a minimized window, shows a hidden one and makes it the foreground.
  BringToFront();
  if (active && active->view->window && IsWindowVisible(active->view->window)) SetFocus(active->view->window);
}

// Lists the monitors with the preferred one first: the opener's if that window is visible, else
// the one under the cursor. defaultPlace relies on this order and takes the front entry, which
// exists even if the enumeration is empty.
std::vector<MonitorArea> RemoteWindow::placeMonitors() const {
  HMONITOR current = nullptr;
  if (opener && IsWindowVisible(opener)) {
    current = monitors().from_window(opener, MONITOR_DEFAULTTONEAREST);
  } else {
    POINT cursor{};
    GetCursorPos(&cursor);
    current = monitors().from_point(cursor, MONITOR_DEFAULTTOPRIMARY);
  }
  const int fallback = static_cast<int>(dpi);
  std::vector<MonitorArea> list{monitor_area(current, fallback)};
  for (HMONITOR monitor : monitors().all()) {
    if (monitor != current) list.push_back(monitor_area(monitor, fallback));
  }
  return list;
}

// Returns false, with maximized untouched, when the device has no key, no readable record, or no
// place that fits the present monitors; openAs then falls back to the default place.
bool RemoteWindow::restorePlace(SessionPane* pane, bool* maximized) {
  if (!pane || !hwnd) return false;
  const std::string key = place_key(pane);
  if (key.empty()) return false;
  const std::string text = DevicePrefs::instance().get(key, kPlaceName);
  PlaceRecord saved;
  if (text.empty() || !parse_placement(text, &saved)) return false;
  PlaceRecord place;
  if (!clamp_placement(saved, placeMonitors(), &place)) return false;
  // The style bit is cleared directly because ShowWindow with SW_RESTORE would show the window
  // before it is placed. SWP_FRAMECHANGED below makes the frame follow the new style.
  if (IsZoomed(hwnd)) SetWindowLongPtrW(hwnd, GWL_STYLE, GetWindowLongPtrW(hwnd, GWL_STYLE) & ~WS_MAXIMIZE);
  // The first move puts the window on its monitor, whose DPI it then takes.
  SetWindowPos(hwnd, nullptr, place.left, place.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The size is set after the move between monitors, so a rescale caused by a DPI change cannot
  // spoil it.
  SetWindowPos(hwnd, nullptr, place.left, place.top, place.right - place.left, place.bottom - place.top,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  *maximized = saved.maximized;
  LOG_INFO("session window: place for %s restored: %d,%d %dx%d%s (saved \"%s\")", key.c_str(), place.left, place.top,
           place.right - place.left, place.bottom - place.top, saved.maximized ? " maximized" : "",
           placement_text(saved).c_str());
  return true;
}

void RemoteWindow::defaultPlace(int width, int height) {
  if (!hwnd) return;
  std::vector<MonitorArea> list = placeMonitors();
  const MonitorArea& work = list.front();
  // Moved first so that scale, read next, belongs to the target monitor.
  SetWindowPos(hwnd, nullptr, work.left, work.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  const double s = scale;
  const int areaWidth = work.right - work.left;
  const int areaHeight = work.bottom - work.top;
  long w = std::lround(kRemoteWindowWidthDip * s);
  long h = std::lround(kRemoteWindowHeightDip * s);
  if (width > 0 && height > 0) {
    // Fits the picture into 70 % of the work area and never enlarges it; 40 DIP of height are set
    // aside and added back to h. At scale 1 on 1920x1040, a 2560x1440 picture has the ratios 0.525
    // and 688/1440, so k is about 0.478 and the result 1223x728, before the minimum sizes apply.
    const double k = std::min({1.0, 0.7 * areaWidth / width, (0.7 * areaHeight - 40 * s) / height});
    w = std::max(std::lround(k * width), std::lround(kRemoteWindowMinWidthDip * s));
    h = std::max(std::lround(k * height + 40 * s), std::lround(kRemoteWindowMinHeightDip * s));
  }
  // The work area wins over the minimum sizes, so the window does not outgrow a small monitor.
  const int W = static_cast<int>(std::min<long>(w, areaWidth));
  const int H = static_cast<int>(std::min<long>(h, areaHeight));
  SetWindowPos(hwnd, nullptr, work.left + (areaWidth - W) / 2, work.top + (areaHeight - H) / 2, W, H,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

// Describes the normal window even when another state is on screen. In full screen or mini mode it
// reads the placement recorded on entry, as the live rectangle would be the monitor's or the
// corner window's.
bool RemoteWindow::capturePlace(PlaceRecord* out) const {
  if (!hwnd) return false;
  WINDOWPLACEMENT place{};
  place.length = sizeof(place);
  if (fullscreen && fullPlacement.length != 0) {
    place = fullPlacement;
  } else if (mini && miniPlacement.length != 0) {
    place = miniPlacement;
  } else if (!GetWindowPlacement(hwnd, &place)) {
    return false;
  }
  // A minimized window counts as maximized if restoring it would maximize it.
  const bool maximized = place.showCmd == SW_SHOWMAXIMIZED ||
                         (place.showCmd == SW_SHOWMINIMIZED && (place.flags & WPF_RESTORETOMAXIMIZED));
  RECT rect{};
  if (fullscreen || mini || IsIconic(hwnd) || IsZoomed(hwnd)) {
    // The normal rectangle is in work-area coordinates.
    rect = place.rcNormalPosition;
    const HMONITOR monitor = monitors().from_rect(rect, MONITOR_DEFAULTTONEAREST);
    RECT work{};
    RECT whole{};
    if (monitors().work_area(monitor, &work) && monitors().monitor_rect(monitor, &whole)) {
      // Shifts work-area coordinates to screen ones: with a 40 pixel taskbar at the top of the
      // monitor, a stored top of 100 becomes 140.
      OffsetRect(&rect, work.left - whole.left, work.top - whole.top);
    }
  } else {
    // This rectangle is already in screen coordinates and needs no shift.
    GetWindowRect(hwnd, &rect);
  }
  if (rect.left >= rect.right || rect.top >= rect.bottom) return false;
  *out = PlaceRecord{rect.left, rect.top, rect.right, rect.bottom, maximized,
                     monitor_dpi(monitors().from_rect(rect, MONITOR_DEFAULTTONEAREST), static_cast<int>(dpi))};
  return true;
}

// Stores one shared place under the key of each tab's device. A hidden window is skipped, so
// closing or preparing it does not overwrite a good record.
void RemoteWindow::savePlace() {
  if (!visible() || is_system_agent.load()) return;
  PlaceRecord place;
  if (!capturePlace(&place)) return;
  // A window the opening mode maximized is kept as the window it was.
  place.maximized = place.maximized && !maximizedBySetting;
  const std::string text = placement_text(place);
  for (const SessionPane* pane : tabs) {
    // A tab whose picture size is not known yet leaves its device's earlier place alone.
    if (!pane->sizeKnown) continue;
    const std::string key = place_key(pane);
    // An unchanged record is not written again, which spares the store when moves end where they
    // began.
    if (key.empty() || DevicePrefs::instance().get(key, kPlaceName) == text) continue;
    if (DevicePrefs::instance().set(key, kPlaceName, text)) {
      LOG_INFO("session window: place for %s saved: %s", key.c_str(), text.c_str());
    } else {
      // A failed write is logged and the loop goes on, so the other devices still get their place.
      LOG_WARN("session window: place for %s not saved", key.c_str());
    }
  }
}

}  // namespace kelvaron
