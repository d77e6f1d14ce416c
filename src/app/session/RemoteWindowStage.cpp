// The session window's state page: its actions on the active pane, and
// whether the page or the pane's view shows.
#include "app/session/RemoteWindow.h"

#include "app/session/SessionPane.h"
#include "app/session/SessionStatePage.h"
#include "core/base/Log.h"
#include "engine/session/SessionEngine.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

bool page_stage(int32_t stage) { return stage >= kStageConnecting && stage <= kStageClosed; }

}  // namespace

void RemoteWindow::buildPage() {
  page = paneArea_->Add(std::make_unique<SessionStatePage>());
  page->flex = 1;
  // Cancel and disconnect stop a session that is still connecting, waiting
  // or reconnecting.
  const auto endActive = [this] {
    SessionPane* pane = active;
    if (!pane) return;
    endByUser(pane);
    restage(pane);
  };
  page->onCancel = endActive;
  page->onDisconnect = endActive;
  page->onClose = [this] {
    SessionPane* pane = active;
    if (!pane) return;
    if (pane->stage == kStageClosed) pane->showEnded = false;
    restage(pane);
  };
  // The loading page's way out of a slow or unavailable picture (a UAC
  // prompt, the lock screen): ask for a full picture again, or type the
  // Windows password on the host's logon screen.
  page->onRefresh = [this] {
    if (active) active->refreshPicture();
  };
  page->onLogonPassword = [this] {
    if (active) active->typeLogonPassword();
  };
  page->onSubmit = [this](const std::wstring& password) {
    SessionPane* pane = active;
    if (!pane) return;
    if (!onRetry) {
      LOG_INFO("session page: retry has no handler");
      return;
    }
    LOG_INFO("session page: retry%s", password.empty() ? "" : " with a new password");
    fire_callback(onRetry, pane, password);
  };
}

void RemoteWindow::syncPage() {
  if (!page) return;
  const bool wasShown = page_stage(page->shownView.stage);
  SessionPane* pane = active;
  // The page of an ended session is not shown in full screen.
  if (pane && pane->stage == kStageClosed && fullscreen) setFullscreen(false);
  if (pane && page_stage(pane->stage)) {
    const bool keep = wasShown && page->pane == pane && page->shownView.showPassword;
    if (pane->view->relative) pane->view->setRelativeMouse(false);
    page->setPane(pane);
    for (SessionPane* p : panes) {
      p->SetVisible(false);
      p->syncViewShown();
    }
    // The page's keys go through the window itself.
    if (GetActiveWindow() == hwnd && !IsIconic(hwnd) && GetFocus() != hwnd) SetFocus(hwnd);
    if (page->shownView.showPassword && !keep) page->focusField();
  } else {
    page->setPane(nullptr);
    const bool viewWasShown = pane && pane->view->window && IsWindowVisible(pane->view->window);
    for (SessionPane* p : panes) {
      p->SetVisible(p == pane);
      p->syncViewShown();
    }
    if (pane) {
      // A view shown again presents its last picture at once.
      if (!viewWasShown) pane->engine->request_repaint();
      if (GetActiveWindow() == hwnd && pane->view->window && IsWindowVisible(pane->view->window)) {
        SetFocus(pane->view->window);
      }
    }
  }
  if (host) host->UpdateLayout();
  syncKeyGrab();
}

}  // namespace kelvaron
