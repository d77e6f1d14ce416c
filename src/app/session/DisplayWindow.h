// kelvaron::DisplayWindow, one extra top-level window ("KelvaronDisplay") of a
// session whose host sends all of its displays as one picture: its own
// picture view shows one display's region of that picture, drawn by the
// session engine as an extra view. The session pane owns the windows and
// keeps them in step with the host's display list (SessionPaneDisplays.cpp).
//
// UI thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/session/RemoteView.h"

namespace kelvaron {

class SessionEngine;

inline constexpr wchar_t kDisplayWindowClass[] = L"KelvaronDisplay";
constexpr int kDisplayWindowWidth = 960;
constexpr int kDisplayWindowHeight = 540;
constexpr int kDisplayWindowMinWidth = 320;
constexpr int kDisplayWindowMinHeight = 180;
constexpr double kDisplayShareOther = 0.8;  // of another monitor's work area
constexpr double kDisplayShareOwn = 0.45;   // of the session window's monitor
constexpr int kDisplayCascadeStep = 36;

// The monitors a display window may go to, as the placing sees them. The
// real one enumerates the system's monitors; tests stand in for a second
// monitor, which Wine cannot show.
struct MonitorWorkArea {
  HMONITOR monitor = nullptr;
  RECT work{};
};
struct MonitorList {
  virtual ~MonitorList() = default;
  // Every monitor other than `own`.
  virtual std::vector<MonitorWorkArea> others(HMONITOR own) = 0;
  // The work area of `monitor`.
  virtual RECT workArea(HMONITOR monitor) = 0;
};
// The list used from now on; null restores the system's.
void set_monitor_list(std::shared_ptr<MonitorList> list);

// Where the placing puts a window's outer rectangle (pure rule): the client
// size from the work area, the share and the display's aspect, grown by
// `frame` (the outer size less the client size), centred on another monitor
// or cascaded from the top right of the session window's.
RECT place_display_window(const RECT& work, bool otherMonitor, int displayWidth, int displayHeight, int index,
                          SIZE frame);

class DisplayWindow {
 public:
  DisplayWindow(SessionEngine* engine, const std::wstring& title);
  ~DisplayWindow();
  DisplayWindow(const DisplayWindow&) = delete;
  DisplayWindow& operator=(const DisplayWindow&) = delete;

  // Called when the user closes the window (it is hidden, not destroyed).
  std::function<void()> onClosed;

  bool created() const { return window != nullptr && view.window != nullptr; }
  void place(HWND sessionWindow, int displayWidth, int displayHeight, int index);
  void fitView();
  void destroy();

  HWND window = nullptr;
  RemoteView view;

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp);
};

}  // namespace kelvaron
