// Full screen: covering the monitor and leaving it again, keeping a
// full-screen window fitted to its monitor, and the bar's reveal in full
// screen and mini mode (the pointer resting at the top edge, the hide check,
// the pin). In full screen the float bar stands in for the title bar.
#include <dwmapi.h>

#include <cmath>

#include "app/kit/TipPopup.h"
#include "app/session/BarTools.h"
#include "app/session/FloatBar.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionBar.h"
#include "app/session/SessionPane.h"
#include "app/session/StatsCard.h"
#include "app/shell/Monitors.h"
#include "core/base/Log.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

// DWMWA_WINDOW_CORNER_PREFERENCE's values (dwmapi.h of older SDKs lacks them).
constexpr DWORD kDwmCornerDoNotRound = 1;
constexpr DWORD kDwmCornerRound = 2;
// Wait between a reveal and the next hide check; revealBar starts it and checkBarHide runs when it
// is over.
constexpr uint32_t kBarHideMs = 1500;
constexpr uint32_t kEdgeDwellMs = 200;
constexpr float kBarAwayMarginDip = 8;

void set_corners(HWND hwnd, DWORD value) {
  // Windows 11 only; earlier systems (and Wine) ignore it.
  DwmSetWindowAttribute(hwnd, kDwmWindowCornerPreference, &value, sizeof value);
}

}  // namespace

// Switches the mode, with fullPlacement holding the window's place for the way back. Mini mode is
// left first, so that fullPlacement records the normal window and not the small corner one.
// setMini(true) likewise calls setFullscreen(false), so the two modes are not on together.
void RemoteWindow::setFullscreen(bool on) {
  if (on == fullscreen || !hwnd) return;
  if (on && active && active->stage == kStageClosed) {
    LOG_INFO("session window: fullscreen refused, the page of an ended session is shown");
    return;
  }
  if (on && mini) setMini(false);
  // Moves and restores below can send messages back into this class; while this is set,
  // refitFullscreen and syncFloatBar return at once instead of acting on a half-made switch.
  restoring = true;
  if (on) {
    fullPlacement.length = sizeof(fullPlacement);
    // A length of 0 marks the placement as missing; leaving full screen and capturePlace both test
    // it before using the record.
    if (!GetWindowPlacement(hwnd, &fullPlacement)) fullPlacement.length = 0;
    RECT area{};
    const bool known = monitors().monitor_rect(monitors().from_window(hwnd, MONITOR_DEFAULTTONEAREST), &area);
    fullscreen = true;
    // The maximized state is already in fullPlacement, so it can be dropped here and comes back on
    // leaving. A window still zoomed would also be skipped by refitFullscreen.
    if (IsZoomed(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    set_corners(hwnd, kDwmCornerDoNotRound);
    if (known) {
      SetWindowPos(hwnd, nullptr, area.left, area.top, area.right - area.left, area.bottom - area.top,
                   SWP_NOOWNERZORDER | SWP_NOZORDER | SWP_FRAMECHANGED);
    }
  } else {
    fullscreen = false;
    set_corners(hwnd, kDwmCornerRound);
    if (fullPlacement.length != 0) {
      // SetWindowPlacement applies showCmd as well as the rectangle, so the recorded command would
      // bring a hidden window back on screen.
      if (!IsWindowVisible(hwnd)) fullPlacement.showCmd = SW_HIDE;
      SetWindowPlacement(hwnd, &fullPlacement);
    }
  }
  // Must be cleared before applyBarMode, whose path to syncFloatBar does nothing while it is set.
  restoring = false;
  barHideTimer.stop();
  edgeDwellTimer.stop();
  edgeArmed = false;
  applyBarMode();
  applyOpacity();
}

void RemoteWindow::applyBarMode() {
  // Outside both modes the bar stays shown; in either mode it starts hidden unless pinned.
  setBarShown(!(fullscreen || mini) || pinned);
  for (SessionPane* pane : panes) pane->view->fullOrMini = fullscreen || mini;
  syncBanner();
  syncControls();
}

// Here shown is the wanted state of whichever bar serves the mode. In full screen with shown true,
// sessionBar is still hidden and barShown goes to the float bar through syncFloatBar.
void RemoteWindow::setBarShown(bool shown) {
  if (!sessionBar) return;
  const bool barVisible = shown && !fullscreen;
  if (sessionBar->visible != barVisible) {
    sessionBar->SetVisible(barVisible);
    if (host) host->UpdateLayout();
  }
  if (shown != barShown) {
    barShown = shown;
    LOG_INFO("session bar: %s", shown ? "shown" : "hidden");
  }
  syncFloatBar();
  if (!shown && tipWindow && tipWindow->hwnd && IsWindowVisible(tipWindow->hwnd)) ShowWindow(tipWindow->hwnd, SW_HIDE);
}

// Shows the bar for the current mode and restarts the hide countdown. In full screen sessionBar is
// taken out of the layout and the float bar is expanded; in mini mode sessionBar itself appears.
void RemoteWindow::revealBar() {
  if (!fullscreen && !mini) return;
  if (sessionBar && sessionBar->visible != !fullscreen) {
    sessionBar->SetVisible(!fullscreen);
    if (host) host->UpdateLayout();
  }
  if (!barShown) {
    barShown = true;
    LOG_INFO("session bar: shown");
  }
  syncFloatBar();
  if (pinned) {
    barHideTimer.stop();
  } else {
    barHideTimer.start(kBarHideMs, [this] { checkBarHide(); });
  }
}

// Hides the bar once nothing needs it. While the pointer is over it, or a popup or the stats card
// is open, it calls revealBar, which sets the next check, so the test repeats about every 1500 ms
// until the bar can go.
void RemoteWindow::checkBarHide() {
  if ((!fullscreen && !mini) || pinned) return;
  POINT p{};
  GetCursorPos(&p);
  bool away = true;
  if (fullscreen) {
    if (floatBar) {
      RECT r = floatBar->expandedRect();
      // The margin follows the float bar's own scale: at 1.5 the 8 DIP become 12 pixels on each
      // side.
      const int m = static_cast<int>(std::lround(kBarAwayMarginDip * floatBar->scale));
      InflateRect(&r, m, m);
      away = !PtInRect(&r, p);
    }
  } else {
    const RECT r = screenRectOf(sessionBar);
    away = !PtInRect(&r, p);
  }
  if (!away || anyPopupVisible() || window_shown(statsCard.get())) {
    revealBar();
    return;
  }
  if (sessionBar && sessionBar->visible) {
    sessionBar->SetVisible(false);
    if (host) host->UpdateLayout();
  }
  if (barShown) {
    barShown = false;
    LOG_INFO("session bar: hidden");
  }
  syncFloatBar();
  if (tipWindow && tipWindow->hwnd && IsWindowVisible(tipWindow->hwnd)) ShowWindow(tipWindow->hwnd, SW_HIDE);
}

// Mini mode reveals at once because watchMiniEdge has its own wait. Full screen asks the pointer
// to stay for kEdgeDwellMs, so a brief touch of the edge does not open the bar.
void RemoteWindow::onTopEdge() {
  if (mini) {
    revealBar();
    return;
  }
  // edgeArmed lets one dwell run at a time; further edge reports during it neither restart nor
  // extend it.
  if (!fullscreen || barShown || edgeArmed || !floatBar) return;
  const auto atEdge = [this] {
    if (!floatBar) return false;
    const RECT r = floatBar->expandedRect();
    POINT p{};
    GetCursorPos(&p);
    // Accepts the bar's first two pixel rows and whatever lies above them, within the width of the
    // expanded bar.
    return r.left <= p.x && p.x < r.right && p.y <= r.top + 1;
  };
  if (!atEdge()) return;
  edgeArmed = true;
  edgeDwellTimer.start(kEdgeDwellMs, [this, atEdge] {
    // Cleared whether or not the bar is revealed, otherwise the edge would stay dead after a dwell
    // that failed. The state is tested again because the mode or the pointer may have changed
    // meanwhile.
    edgeArmed = false;
    if (fullscreen && !barShown && atEdge()) revealBar();
  });
}

void RemoteWindow::refitFullscreen() {
  if (!fullscreen || restoring || !visible() || IsIconic(hwnd) || IsZoomed(hwnd)) return;
  RECT area{};
  if (!monitors().monitor_rect(monitors().from_window(hwnd, MONITOR_DEFAULTTONEAREST), &area)) return;
  RECT now{};
  GetWindowRect(hwnd, &now);
  // Stops here when the window already fits, so repeated calls cause no further moves.
  if (EqualRect(&now, &area)) return;
  LOG_INFO("session window: fullscreen refitted to the monitor it is on (%ldx%ld)", area.right - area.left,
           area.bottom - area.top);
  restoring = true;
  SetWindowPos(hwnd, nullptr, area.left, area.top, area.right - area.left, area.bottom - area.top,
               SWP_NOOWNERZORDER | SWP_NOACTIVATE | SWP_NOZORDER);
  restoring = false;
}

bool RemoteWindow::setupFloatBar() {
  // Kept in a local until open succeeds: floatBar stays null after a failure, and the next
  // syncFloatBar tries again.
  auto bar = std::make_unique<FloatBar>(hwnd);
  if (!bar->open()) return false;
  floatBar = std::move(bar);
  FloatBar& f = *floatBar;
  wireTools(*f.row->tools);
  f.onPin = [this] { setPinBar(!pinned); };
  f.onSwitch = [this] {
    if (floatBar) showQuickMenu(3, floatBar->row->switcher);
  };
  f.onExitFullscreen = [this] { setFullscreen(false); };
  f.onMinimize = [this] { ShowWindow(hwnd, SW_MINIMIZE); };
  // Posted, so the close is handled from the message loop after this callback has returned.
  f.onClose = [this] { PostMessageW(hwnd, WM_CLOSE, 0, 0); };
  f.onHover = [this] { revealBar(); };
  HWND barWindow = f.hwnd;
  f.host->SetTooltipHandlers(
      [this, barWindow](const std::wstring& text, const ui::Rect& rect) {
        return floatBar && showTip(barWindow, floatBar->scale, text, rect);
      },
      [this] {
        if (tipWindow && tipWindow->hwnd && IsWindowVisible(tipWindow->hwnd)) ShowWindow(tipWindow->hwnd, SW_HIDE);
      });
  syncControls();
  syncCloseTool();
  return true;
}

// Creates the float bar on first need and matches it to barShown. Outside full screen, or with the
// window hidden or minimized, it is collapsed and hidden but kept for the next time.
void RemoteWindow::syncFloatBar() {
  if (restoring) return;
  if (fullscreen && visible() && !IsIconic(hwnd)) {
    if (!floatBar && !setupFloatBar()) return;
    floatBar->place(barShown);
    return;
  }
  if (floatBar) {
    floatBar->expanded = false;
    if (floatBar->shown()) ShowWindow(floatBar->hwnd, SW_HIDE);
  }
}

BarTools* RemoteWindow::activeTools() const {
  if (fullscreen && floatBar && floatBar->shown() && floatBar->expanded) return floatBar->row->tools;
  return barTools;
}

}  // namespace kelvaron
