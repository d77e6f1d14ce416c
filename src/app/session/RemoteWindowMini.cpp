// Mini mode and opacity. Mini mode turns the session window into a small
// top-most window in the bottom-right corner of its monitor, shaped like the
// remote picture, with its bar hidden until the pointer rests above its top
// edge. The opacity (30..100 %) makes the window translucent outside full
// screen.
#include <algorithm>
#include <cmath>

#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/shell/Monitors.h"
#include "app/shell/Prefs.h"
#include "core/base/Log.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

constexpr uint32_t kMiniEdgeMs = 150;
constexpr int kMiniWidthDip = 360;
constexpr int kMiniMarginDip = 16;
constexpr int kMiniEdgeBandDip = 8;

// A null pane counts as showing no ended page.
bool ended_page_shows(const SessionPane* pane) {
  return pane && pane->stage == kStageClosed;
}

}  // namespace

// Enters or leaves the corner window, with miniPlacement holding the place to return to. Full
// screen is left before that record is taken, so it describes the normal window.
void RemoteWindow::setMini(bool on) {
  if (on == mini || !hwnd) return;
  if (on && ended_page_shows(active)) {
    LOG_INFO("session window: mini mode refused, the page of an ended session is shown");
    return;
  }
  if (on) {
    if (fullscreen) setFullscreen(false);
    miniPlacement.length = sizeof(miniPlacement);
    if (!GetWindowPlacement(hwnd, &miniPlacement)) miniPlacement.length = 0;
    if (IsZoomed(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    RECT work{};
    monitor_work_area(monitors().from_window(hwnd, MONITOR_DEFAULTTONEAREST), &work);
    const int dpiNow = static_cast<int>(dpi);
    // Without a picture size yet, the window takes the shape 16:9.
    int w = 16;
    int h = 9;
    if (active && active->view->frameWidth > 0 && active->view->frameHeight > 0) {
      w = active->view->frameWidth;
      h = active->view->frameHeight;
    }
    const int workWidth = work.right - work.left;
    const int workHeight = work.bottom - work.top;
    // Width is a quarter of the work area but at least 360 DIP; height follows the picture and is
    // capped at half the work area. At 96 DPI on 1920x1040, a 1920x1080 picture gives 480x270. A
    // 1080x2160 one would be 960 high, so it is cut to 520 and the width becomes 260.
    int cw = std::max(MulDiv(kMiniWidthDip, dpiNow, 96), workWidth / 4);
    int ch = MulDiv(cw, h, w);
    if (ch > workHeight / 2) {
      ch = workHeight / 2;
      cw = MulDiv(ch, w, h);
    }
    RECT outer{};
    RECT inner{};
    GetWindowRect(hwnd, &outer);
    GetClientRect(hwnd, &inner);
    // The size above is for the client area; the difference between outer and inner rectangles
    // adds the frame.
    const int width = cw + (outer.right - outer.left) - (inner.right - inner.left);
    const int height = ch + (outer.bottom - outer.top) - (inner.bottom - inner.top);
    const int margin = MulDiv(kMiniMarginDip, dpiNow, 96);
    // Set before the resize, because modeMessage answers WM_GETMINMAXINFO with the smaller mini
    // limits just while this is true.
    mini = true;
    SetWindowPos(hwnd, HWND_TOPMOST, work.right - margin - width, work.bottom - margin - height, width, height,
                 SWP_NOACTIVATE);
  } else {
    mini = false;
    // This call drops the top-most state alone; size and position come from miniPlacement below.
    SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    if (miniPlacement.length != 0) {
      if (!IsWindowVisible(hwnd)) miniPlacement.showCmd = SW_HIDE;
      SetWindowPlacement(hwnd, &miniPlacement);
    }
  }
  LOG_INFO("session window: mini mode %s", on ? "on" : "off");
  miniEdgeTimer.stop();
  // At -1 the counter is locked: watchMiniEdge does not count until a check has reset it to 0,
  // normally by finding the pointer outside the band. A pointer already there when the mode starts
  // thus reveals nothing.
  miniEdgeCount = -1;
  barHideTimer.stop();
  if (on) miniEdgeTimer.start(kMiniEdgeMs, [this] { watchMiniEdge(); });
  applyBarMode();
}

// Polls the pointer, since the band lies above the window, where the window gets no mouse
// messages. Two checks in a row inside the band reveal the bar: the count goes 0, 1, 2, then back
// to 0. Each run starts the timer for the next, and the chain ends when mini mode is off.
void RemoteWindow::watchMiniEdge() {
  if (!mini || !hwnd) return;
  // A held button resets the count, so dragging something across the band does not reveal the bar.
  const bool buttonHeld = (GetAsyncKeyState(VK_LBUTTON) & 0x8000) || (GetAsyncKeyState(VK_RBUTTON) & 0x8000);
  if (!IsWindowVisible(hwnd) || IsIconic(hwnd) || buttonHeld) {
    miniEdgeCount = 0;
  } else {
    POINT p{};
    GetCursorPos(&p);
    RECT r{};
    GetWindowRect(hwnd, &r);
    const int band = static_cast<int>(std::lround(kMiniEdgeBandDip * scale));
    // Over a page the band reaches into the window, where the page has no
    // edge of its own to report.
    const bool page = active && active->stage != kStageNone && active->stage != kStagePicture;
    // With the window's top at 500 and a band of 12, y from 488 to 499 counts over a picture, and
    // 488 to 511 over a page.
    const bool inBand = p.x >= r.left && p.x < r.right && p.y >= r.top - band && p.y < (page ? r.top + band : r.top);
    if (!inBand) {
      miniEdgeCount = 0;
    } else if (miniEdgeCount >= 0 && ++miniEdgeCount >= 2) {
      miniEdgeCount = 0;
      revealBar();
    }
  }
  ++miniEdgeChecks;
  miniEdgeTimer.start(kMiniEdgeMs, [this] { watchMiniEdge(); });
}

// Ends mini mode for a window that has become maximized, so unlike setMini(false) it keeps that
// state and does not apply the old placement directly.
void RemoteWindow::miniMaximized() {
  mini = false;
  SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  LOG_INFO("session window: mini mode off");
  miniEdgeTimer.stop();
  miniEdgeCount = -1;
  poster.post([this] {
    // Runs later from the UI queue, so the state is checked afresh.
    if (mini || !IsZoomed(hwnd) || miniPlacement.length == 0) return;
    const RECT& normal = miniPlacement.rcNormalPosition;
    // A placement on another monitor would pull the maximized window over there, so it is left
    // unused.
    if (monitors().from_rect(normal, MONITOR_DEFAULTTONEAREST) !=
        monitors().from_window(hwnd, MONITOR_DEFAULTTONEAREST)) {
      return;
    }
    // Restoring the maximized window returns to its size before mini mode.
    WINDOWPLACEMENT place = miniPlacement;
    place.showCmd = SW_SHOWMAXIMIZED;
    SetWindowPlacement(hwnd, &place);
  });
  barHideTimer.stop();
  applyBarMode();
}

void RemoteWindow::setOpacity(int percent) {
  opacity = std::clamp(percent, 30, 100);
  pref_set_int("session/opacity", opacity);
  applyOpacity();
  syncControls();
}

void RemoteWindow::applyOpacity() {
  if (!hwnd) return;
  // Full screen counts as opaque without touching the stored opacity, which applies again when
  // setFullscreen leaves the mode.
  const int a = fullscreen ? 100 : opacity;
  const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  const bool layered = (style & WS_EX_LAYERED) != 0;
  bool changed = false;
  if (a < 100) {
    // The layered style has to be on before SetLayeredWindowAttributes can work. The alpha is
    // truncated: 50 % gives 127, 30 % gives 76.
    if (!layered) {
      SetWindowLongPtrW(hwnd, GWL_EXSTYLE, style | WS_EX_LAYERED);
      changed = true;
    }
    if (!SetLayeredWindowAttributes(hwnd, 0, static_cast<BYTE>(a * 255 / 100), LWA_ALPHA)) {
      LOG_WARN("session window: opacity %d%% not applied (error %lu)", a, GetLastError());
    }
  } else if (layered) {
    SetWindowLongPtrW(hwnd, GWL_EXSTYLE, style & ~static_cast<LONG_PTR>(WS_EX_LAYERED));
    changed = true;
  }
  if (changed) requestRepaint();
  if (a != opacityApplied) {
    LOG_INFO("session window opacity %d%%", a);
    opacityApplied = a;
  }
}

}  // namespace kelvaron
