// The server's notices on the main window: when the board may show one.
#include "app/main/MainWindow.h"

#include "app/main/NoticeBoard.h"
#include "core/base/Log.h"

namespace kelvaron {

void MainWindow::setupNotices(const std::string& server) {
  NoticeBoard::Hooks hooks;
  // A notice may show while the window is unlocked, visible, not minimised and in front. In front
  // includes its own dialogs: the loop climbs the owner chain from the foreground window, so a
  // dialog owned by this window passes and an unrelated program's window ends in false.
  hooks.canShowNow = [this] {
    if (appLocked || !hwnd || !IsWindowVisible(hwnd) || IsIconic(hwnd)) return false;
    for (HWND w = GetForegroundWindow(); w; w = GetWindow(w, GW_OWNER)) {
      if (w == hwnd) return true;
    }
    return false;
  };
  hooks.toast = [this](int tone, const std::wstring& text) { toast(tone, text, false); };
  hooks.idle = [this] { return !appLocked && !sessionsLive(); };
  hooks.owner = [this]() -> HWND { return hwnd && IsWindowVisible(hwnd) ? hwnd : nullptr; };
  hooks.serviceMode = [this] { return serviceMode(); };
  noticeBoard = std::make_unique<NoticeBoard>(std::move(hooks));
  // With an empty server the board still exists, but nothing is watched.
  if (!server.empty()) noticeBoard->watcher.start(server);
}

void MainWindow::checkNoticesNow() {
  // A missing board and a refused check both fall through to the log line.
  if (noticeBoard && noticeBoard->watcher.check_now()) return;
  LOG_INFO("notices: no server to ask");
}

}  // namespace kelvaron
