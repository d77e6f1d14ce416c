// The session window itself: its creation and content, the window messages it
// acts on before the toolkit, activation, and the settings the main window
// passes to every session window.
#include "app/session/RemoteWindow.h"

#include <windowsx.h>

#include <algorithm>

#include "app/kit/Box.h"
#include "app/kit/Dialog.h"
#include "app/kit/TipPopup.h"
#include "app/session/FloatBar.h"
#include "app/session/ControlCenter.h"
#include "app/session/QuickPanel.h"
#include "app/session/SecurityCard.h"
#include "app/session/StatsCard.h"
#include "app/session/NoticeBanner.h"
#include "app/session/SessionPane.h"
#include "app/session/SessionStatePage.h"
#include "app/shell/Prefs.h"
#include "app/shell/ProgramIcon.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"
#include "ui/widget/Host.h"

namespace kelvaron {

// Keeps a process-wide list of session windows, which constructor and destructor maintain, and
// runs a window from Open to teardown. Messages go to the window's modes first, and most cases
// then return false so the toolkit handles them too. Moves and resizes both end in
// refitActiveView, while full-screen refits are posted to run later. The setters at the end bring
// bad values into range, and the label and clipboard ones push the result to the panes.
std::vector<RemoteWindow*>& RemoteWindow::instances() {
  static std::vector<RemoteWindow*> list;
  return list;
}

RemoteWindow::RemoteWindow() { instances().push_back(this); }

// Order matters: whatever refers to panes or to the system window lets go first, and the window is
// destroyed last, because that also destroys the panes.
RemoteWindow::~RemoteWindow() {
  auto& list = instances();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  // Stopped before activeEngine is cleared and the members go, since the grab's callbacks run on
  // another thread and read it.
  keyGrab.stop();
  confineTimer.stop();
  confine.apply(false, RECT{});
  dismissConfirm();
  barHideTimer.stop();
  edgeDwellTimer.stop();
  chipHoverTimer.stop();
  floatBar.reset();
  tipWindow.reset();
  dropPopups();
  // Unbinds the page while its pane still exists.
  if (page) page->setPane(nullptr);
  active = nullptr;
  activeEngine.store(nullptr);
  tabs.clear();
  // The panes live in the content tree and go with the system window.
  if (hwnd) DestroyWindow(hwnd);
}

// On failure nothing else has been set up and the caller gets false. Preferences are read and
// applied after the window exists.
bool RemoteWindow::Open() {
  ui::WindowOptions o;
  o.className = kRemoteWindowClass;
  o.title = with_product_name(utf8_to_wide("%1 · 远程会话"));
  o.width = kRemoteWindowWidthDip;
  o.height = kRemoteWindowHeightDip;
  o.minWidth = kRemoteWindowMinWidthDip;
  o.minHeight = kRemoteWindowMinHeightDip;
  o.icon = load_app_icon(GetSystemMetrics(SM_CXICON));
  // The view's picture may be drawn into its child window with GDI.
  o.gdiPresent = true;
  if (!Create(o)) {
    LOG_ERROR("session window: the window cannot be created (error %lu)", GetLastError());
    return false;
  }
  setupPopups();
  pinned = pref_get_bool("session/pin_bar", false);
  // A stored 10 becomes 30, so a bad preference cannot make the window all but invisible.
  opacity = std::clamp(pref_get_int("session/opacity", 100), 30, 100);
  applyOpacity();
  syncControls();
  return true;
}

// The tree owns the widgets; banner and paneArea_ are borrowed pointers that stay valid as long as
// the tree does.
std::unique_ptr<ui::Widget> RemoteWindow::CreateContent(ui::Host& content) {
  auto root = std::make_unique<Box>(Box::Vertical, 0, Box::Stretch);
  root->Add(buildTitleBar());
  content.SetTooltipHandlers(
      [this](const std::wstring& text, const ui::Rect& rect) { return showTip(hwnd, scale, text, rect); },
      [this] {
        if (tipWindow && tipWindow->hwnd && IsWindowVisible(tipWindow->hwnd)) ShowWindow(tipWindow->hwnd, SW_HIDE);
      });
  banner = root->Add(std::make_unique<Banner>());
  banner->onAction = [this] { openNoticeFolder(); };
  paneArea_ = root->Add(std::make_unique<Box>(Box::Vertical, 0, Box::Stretch));
  paneArea_->flex = 1;
  buildPage();
  return root;
}

// Works without an active engine or a window; each half is skipped on its own.
void RemoteWindow::requestRepaint() {
  if (SessionEngine* engine = activeEngine.load()) engine->request_repaint();
  if (hwnd) InvalidateRect(hwnd, nullptr, FALSE);
}

void RemoteWindow::refitActiveView() {
  if (!active || !active->view->window) return;
  // The cursor clip is in screen pixels, so it goes stale when the window moves, even at the same
  // size.
  if (active->view->relative) active->view->reclip();
  if (active->view->zoom > 0) active->view->updateTransform();
}

bool RemoteWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  if (modeMessage(message, wParam, lParam, result)) return true;
  switch (message) {
    case WM_MOVE:
      refitActiveView();
      // Posted so that the refit runs after this message; done here, it could move the window in
      // the middle of its own move.
      if (fullscreen && !restoring) poster.post([this] { refitFullscreen(); });
      return false;
    case WM_MOUSEMOVE:
      if (GET_Y_LPARAM(lParam) <= 1) onTopEdge();
      return false;
    case WM_SYSCOMMAND:
      // Maximizing a full-screen window leaves full screen first.
      if ((wParam & 0xFFF0) == SC_MAXIMIZE && fullscreen) setFullscreen(false);
      return false;
    case WM_SETFOCUS:
      // The window's own focus belongs to the picture while it shows.
      if (active && active->view->window && IsWindowVisible(active->view->window)) {
        SetFocus(active->view->window);
        result = 0;
        return true;
      }
      return false;
    case WM_DISPLAYCHANGE:
      requestRepaint();
      if (fullscreen) poster.post([this] { refitFullscreen(); });
      return false;
    case WM_POWERBROADCAST:
      // One wake-up can send both events; the second merely repeats the repaint.
      if (wParam == PBT_APMRESUMEAUTOMATIC || wParam == PBT_APMRESUMESUSPEND) requestRepaint();
      return false;
    case WM_ENTERSIZEMOVE:
    case WM_EXITSIZEMOVE:
      sizing = message == WM_ENTERSIZEMOVE;
      return false;
    default:
      return false;
  }
}

void RemoteWindow::OnResized() {
  if (mini && IsZoomed(hwnd)) miniMaximized();
  if (fullscreen && !restoring && IsZoomed(hwnd)) {
    // The system maximized the window: full screen ends where it is.
    fullPlacement.length = 0;
    setFullscreen(false);
  } else if (fullscreen && !restoring) {
    poster.post([this] { refitFullscreen(); });
  }
  syncMaximizeTool();
  const bool iconic = IsIconic(hwnd) != FALSE;
  // Minimizing does not count as leaving the maximized state, so the flag survives until the
  // window is really restored.
  if (!iconic && !IsZoomed(hwnd)) maximizedBySetting = false;
  if (host) host->UpdateLayout();
  refitActiveView();
  syncConfine();
  // Comparing with the previous state logs and repaints once per change, not on every resize.
  if (iconic && !wasIconic) {
    LOG_INFO("session window: minimized");
  } else if (!iconic && wasIconic) {
    LOG_INFO("session window: back from minimized (%s)", IsZoomed(hwnd) ? "maximized" : "restored");
    requestRepaint();
  }
  wasIconic = iconic;
}

void RemoteWindow::OnActivated(bool isActive) {
  windowActive = isActive;
  if (!isActive) {
    syncConfine();
    return;
  }
  // Activation is where a wanted grab starts; a hidden window or one without tabs does not take
  // the keyboard.
  if (grabWanted && visible() && !tabs.empty()) startKeyGrab();
  syncControls();
  if (page && active && page->pane == active && host) {
    bool inside = false;
    // Walks from the focused widget up to the root. If the focus is already inside the page it
    // stays, so returning to the window does not move the user to another field.
    for (const ui::Widget* w = host->focus; w && !inside; w = w->parent) inside = w == page;
    if (!inside) page->focusField();
  }
  fire_callback(onActivated);
  syncConfine();
}

void RemoteWindow::setTabLabelMode(int mode) {
  tabLabelMode = mode == 1 || mode == 2 ? mode : 0;
  // Goes through all owned panes, not just the tabs, so a pane that becomes a tab later has the
  // right label mode.
  for (SessionPane* pane : panes) {
    if (pane->tabLabelMode == tabLabelMode) continue;
    pane->tabLabelMode = tabLabelMode;
    fire_callback(pane->onTitleChanged);
  }
}

// Mode 0 turns both directions off, 1 both on, 2 just the first and 3 just the second; other
// values count as 1. A changed default replaces the mode of every pane. The initial -1 matches no
// mode, so the first call takes effect.
void RemoteWindow::setClipboardDefault(int mode) {
  if (mode < 0 || mode > 3) mode = 1;
  if (mode == clipboardDefault) return;
  clipboardDefault = mode;
  for (SessionPane* pane : panes) {
    pane->clipboardMode = mode;
    pane->engine->set_clipboard_directions(mode == 1 || mode == 2, mode == 1 || mode == 3);
  }
}

void RemoteWindow::setConfineDefault(bool on) {
  const int value = on ? 1 : 0;
  // Compared with the last default and not with the current state, so passing the same setting
  // again keeps a choice made since in this window.
  if (value == confineDefault) return;
  confineDefault = value;
  if (confineWanted != on) {
    confineWanted = on;
    syncConfine();
    syncControls();
  }
}

void RemoteWindow::setOpenMode(int mode) { openMode = mode == 1 || mode == 2 ? mode : 0; }

}  // namespace kelvaron
