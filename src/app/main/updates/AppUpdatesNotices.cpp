// The server's notices on the main window: when the board may show one.
#include "app/main/updates/AppUpdates.h"

#include "app/main/updates/NoticeBoard.h"
#include "core/base/Log.h"
#include "core/signal/UiThreadCheck.h"

namespace kelvaron {

void AppUpdates::setupNotices(const std::string& server) {
  assert_ui_thread();
  NoticeBoard::Hooks hooks;
  hooks.canShowNow = [this] {
    const HWND window = frame_.ownerWindow();
    if (frame_.isLocked() || !window || !IsWindowVisible(window) || IsIconic(window)) return false;
    // The walk goes from the foreground window up through its owners, so one of this window's own
    // dialogs in front still counts as the user looking at it.
    for (HWND w = GetForegroundWindow(); w; w = GetWindow(w, GW_OWNER)) {
      if (w == window) return true;
    }
    return false;
  };
  hooks.toast = [this](int tone, const std::wstring& text) { frame_.toast(tone, text, false); };
  // Unlike canShowNow, this does not ask for a visible window: an important notice may appear
  // while the window is hidden, and then has no owner.
  hooks.idle = [this] { return !frame_.isLocked() && !sessionsLive(); };
  hooks.owner = [this]() -> HWND {
    const HWND window = frame_.ownerWindow();
    return window && IsWindowVisible(window) ? window : nullptr;
  };
  hooks.serviceMode = [this] { return frame_.serviceMode(); };
  noticeBoard_ = std::make_unique<NoticeBoard>(std::move(hooks));
  // The board exists even without a server; only its watcher stays unstarted.
  if (!server.empty()) noticeBoard_->watcher.start(server);
}

void AppUpdates::checkNoticesNow() {
  assert_ui_thread();
  if (noticeBoard_ && noticeBoard_->watcher.check_now()) return;
  LOG_INFO("notices: no server to ask");
}

}  // namespace kelvaron
