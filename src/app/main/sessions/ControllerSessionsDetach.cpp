// Session windows as the main window sees them: the requests each one raises,
// tabs pulled out into windows of their own and back, and detached windows
// removed once their last tab is gone.
#include <memory>
#include <string>
#include <vector>

#include "app/kit/Dialog.h"
#include "app/kit/TextField.h"
#include "app/main/host/HostSide.h"
#include "app/main/sessions/ControllerSessions.h"
#include "app/pages/RemotePage.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/base/WindowDpi.h"
#include "core/signal/UiThread.h"
#include "core/signal/UiThreadCheck.h"
#include "core/store/Settings.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {

void ControllerSessions::setupRemote(RemoteWindow& window) {
  assert_ui_thread();
  RemoteWindow* w = &window;
  window.onActivePaneChanged = [this](SessionPane*) {
    rebindTransferWindow();
    updateSessionPhase();
  };
  window.onFileTransfer = [this, w](SessionPane*) {
    // The request comes from this window's active tab: the transfer window
    // serves that session even when the window's activation has not been
    // reported yet.
    if (lastSessionWindow_ != w && !w->tabs.empty()) {
      lastSessionWindow_ = w;
      updateSessionPhase();
    }
    openTransferWindow();
  };
  window.onNewSession = [this] { openNewConnection(); };
  window.onShowMain = [this] { frame_.bringToFront(); };
  // Set on the window rather than on the pane: a tab moved between windows
  // is wired again by the window that takes it.
  window.onReverse = [this](SessionPane* pane) { hostSide_->sendReverseInvite(pane); };
  window.onRetry = [this](SessionPane* pane, const std::wstring& password) { retrySession(pane, password); };
  window.onSplitOrMerge = [this, w](SessionPane* pane) { detachTab(*w, pane); };
  window.onActivated = [this, w] {
    if (lastSessionWindow_ == w) return;
    lastSessionWindow_ = w;
    rebindTransferWindow();
    updateSessionPhase();
  };
  window.onPaneClosed = [this, w](SessionPane* pane) {
    auto record = connectRecords_.find(pane->engine);
    if (record != connectRecords_.end() && record->second.identityPrompt && pane->stage != kStageClosed) {
      record->second.identityPrompt->close();
    }
    // The pane goes back to the main session window with the reap: this may
    // run inside the pane's own callback.
    if (w->detached) reapDetachedLater();
    updateSessionPhase();
  };
}

void ControllerSessions::detachTab(RemoteWindow& window, SessionPane* pane) {
  assert_ui_thread();
  if (!pane || !window.paneOf(pane->engine)) return;
  if (window.detached) {
    remoteWindow_->attachPane(window.detachPane(pane), true, nullptr);
    lastSessionWindow_ = remoteWindow_.get();
    LOG_INFO("session window: a detached tab went back to the main session window");
    reapDetachedLater();
    return;
  }
  if (window.tabs.size() < 2) return;
  RECT placement{};
  GetWindowRect(window.hwnd, &placement);
  const int step = MulDiv(48, static_cast<int>(dpiForWindow(window.hwnd)), 96);
  OffsetRect(&placement, step, step);
  auto made = std::make_unique<RemoteWindow>();
  if (!made->Open()) return;
  made->detached = true;
  setupRemote(*made);
  RemoteWindow* fresh = made.get();
  detachedWindows_.push_back(std::move(made));
  applySessionSettings(*fresh, load_settings());
  const bool keepDefault = IsZoomed(window.hwnd) != FALSE || window.fullscreen;
  fresh->attachPane(window.detachPane(pane), true, keepDefault ? nullptr : &placement);
  lastSessionWindow_ = fresh;
  LOG_INFO("session window: a tab was detached into its own window (%zu detached window(s))", detachedWindows_.size());
  updateSessionPhase();
}

void ControllerSessions::reapDetachedLater() {
  assert_ui_thread();
  post_to_ui([this, live = alive_] {
    if (*live) reapDetached();
  });
}

void ControllerSessions::reapDetached() {
  assert_ui_thread();
  // Panes whose tab closed in a detached window are hosted by the main one,
  // where a later connect of their engine opens them again.
  for (const std::unique_ptr<RemoteWindow>& window : detachedWindows_) {
    for (SessionPane* pane : std::vector<SessionPane*>(window->panes)) {
      if (!window->hasTab(pane)) remoteWindow_->attachPane(window->detachPane(pane), false, nullptr);
    }
  }
  const size_t before = detachedWindows_.size();
  for (auto it = detachedWindows_.begin(); it != detachedWindows_.end();) {
    if (!(*it)->tabs.empty()) {
      ++it;
      continue;
    }
    if (lastSessionWindow_ == it->get()) lastSessionWindow_ = nullptr;
    it = detachedWindows_.erase(it);
  }
  if (detachedWindows_.size() == before) return;
  LOG_INFO("session window: %zu detached window(s) left", detachedWindows_.size());
  rebindTransferWindow();
  updateSessionPhase();
}

void ControllerSessions::openNewConnection() {
  assert_ui_thread();
  if (!canOpenSession()) {
    frame_.toast(theme::Warning, format_text(utf8_to_wide("最多同时 %1 个会话"), {std::to_wstring(kMaxSessionTabs)}), false);
    return;
  }
  frame_.showPage(kPageRemote);
  frame_.bringToFront();
  if (remotePage_ && remotePage_->codeField) frame_.toolkitHost()->SetFocus(remotePage_->codeField->textBox, ui::FocusByKeyboard);
}

bool ControllerSessions::canOpenSession() const {
  assert_ui_thread();
  return openTabs().size() < kMaxSessionTabs || tabToGiveWay();
}

bool ControllerSessions::sessionWindowInFront() const {
  assert_ui_thread();
  const HWND front = GetForegroundWindow();
  if (remoteWindow_ && remoteWindow_->hwnd == front && IsWindowVisible(front)) return true;
  for (const std::unique_ptr<RemoteWindow>& window : detachedWindows_) {
    if (window->hwnd == front && IsWindowVisible(front)) return true;
  }
  return false;
}

}  // namespace kelvaron
