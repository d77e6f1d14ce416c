// Ending sessions from the session window: a tab's close, the window's close
// box with its question, ending every session, and hiding the window once its
// sessions are gone. The window itself is never destroyed by closing it.
#include <algorithm>
#include <string>

#include "app/kit/Dialog.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/session/SessionStatePage.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

void RemoteWindow::restage(SessionPane* pane) {
  // A pane whose start was never heard of stays at no stage: it is told all
  // the same, so that its tab goes.
  if (pane->updateStage() || pane->stage == kStageNone) fire_callback(pane->onStageChanged);
}

std::wstring RemoteWindow::closeQuestion(const SessionPane* pane) const {
  // closePrompt has made the peer's texts safe to show; its word joiners,
  // which keep the name on one line, must stay.
  return format_text(utf8_to_wide("断开与 %1 的连接？"), {SessionPane::closePrompt(pane, tabs)});
}

void RemoteWindow::endByUser(SessionPane* pane) {
  pane->endedByUser = true;
  pane->view->setRelativeMouse(false);
  pane->engine->stop();
}

void RemoteWindow::requestClose(SessionPane* pane) {
  if (!pane) pane = active;
  if (!hasTab(pane)) return;
  if (pane->stage == kStageClosed) {
    pane->showEnded = false;
  } else if (pane->engineState == SessionEngine::Connected && visible()) {
    if (confirm) return;
    askedPane = pane;
    confirmDisconnect(closeQuestion(pane), [this, pane] {
      if (!hasTab(pane)) return;
      endByUser(pane);
      restage(pane);
    });
    return;
  } else {
    endByUser(pane);
  }
  restage(pane);
}

void RemoteWindow::confirmDisconnect(const std::wstring& question, std::function<void()> action) {
  if (confirm) return;
  DialogSpec spec;
  spec.title = utf8_to_wide("断开连接");
  spec.message = question;
  spec.okText = utf8_to_wide("断开");
  spec.cancelText = utf8_to_wide("取消");
  spec.danger = true;
  spec.focusCancel = true;
  spec.icon = Icon::LogOut;
  spec.owner = hwnd;
  spec.onResult = [this, action = std::move(action)](bool accepted, bool) {
    // The answered dialog is going: a later question may open.
    if (confirm) confirm->onClosed = nullptr;
    confirm = nullptr;
    if (accepted && action) action();
  };
  DialogWindow* dialog = showDialog(std::move(spec));
  if (!dialog) {
    LOG_WARN("session window: the disconnect question cannot be shown");
    askedPane = nullptr;
    return;
  }
  confirm = dialog;
  dialog->onClosed = [this] {
    confirm = nullptr;
    askedPane = nullptr;
  };
}

void RemoteWindow::dismissConfirm() {
  if (!confirm) return;
  DialogWindow* dialog = confirm;
  confirm = nullptr;
  dialog->onClosed = nullptr;
  dialog->close();
}

void RemoteWindow::OnCloseRequested() {
  size_t busy = 0;
  size_t live = 0;
  SessionPane* last = nullptr;
  for (SessionPane* pane : tabs) {
    if (pane->engineState != SessionEngine::Idle) ++busy;
    if (pane->engineState == SessionEngine::Connected) {
      ++live;
      last = pane;
    }
  }
  if (live > 0) {
    // A second press keeps the question that is already open.
    if (confirm && (!askedPane || (tabs.size() == 1 && last == askedPane))) return;
    dismissConfirm();
    askedPane = nullptr;
    const std::wstring question =
        busy < 2 ? closeQuestion(last)
                 : format_text(utf8_to_wide("断开全部 %1 个会话？"), {std::to_wstring(busy)});
    confirmDisconnect(question, [this] { disconnectAll(); });
    return;
  }
  disconnectAll();
  if (tabs.empty()) hideWindow();
}

void RemoteWindow::disconnectAll() {
  const std::vector<SessionPane*> ending = tabs;
  // Every run is told first, so that none waits for another's stop.
  for (SessionPane* pane : ending) {
    if (pane->engineState != SessionEngine::Idle) pane->engine->cancel();
  }
  for (SessionPane* pane : ending) {
    if (pane->stage == kStageClosed) {
      pane->showEnded = false;
    } else {
      endByUser(pane);
    }
    restage(pane);
  }
}

void RemoteWindow::hideWindow() {
  setFullscreen(false);
  if (hwnd) ShowWindow(hwnd, SW_HIDE);
  stopKeyGrab();
  for (SessionPane* pane : panes) {
    if (pane->view->relative) pane->view->setRelativeMouse(false);
  }
  syncConfine();
  dismissConfirm();
  askedPane = nullptr;
  if (page) page->setPane(nullptr);
  if (mini) setMini(false);
}

}  // namespace kelvaron
