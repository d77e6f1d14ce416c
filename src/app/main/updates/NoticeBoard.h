// The server's notices as the main window shows them: each notice once,
// ordinary ones as a toast while the user looks at the window, important ones
// as a dialog once no session runs, retried every 30 s until they can be; the
// ids shown are remembered in the preference "notices/seen".
//
// UI thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/signal/Signal.h"
#include "core/signal/UiTimer.h"
#include "engine/notices/NoticeWatcher.h"

namespace kelvaron {

class DialogWindow;
struct DialogSpec;

constexpr uint32_t kNoticeRetryMs = 30000;

// The ids of "notices/seen" that read well, oldest first, at most the newest 50.
std::vector<int64_t> loadSeenNotices();
// Moves (or adds) the id to the end of "notices/seen".
void markNoticeSeen(int64_t id);
// The toast text of an ordinary notice: its title and first body line.
std::wstring noticeToastText(const Notice& notice);
// The dialog of an important notice: "查看详情" and "知道了" for a web link.
DialogSpec noticeDialogSpec(const Notice& notice, HWND owner);

class NoticeBoard {
 public:
  struct Hooks {
    std::function<bool()> canShowNow;
    std::function<void(int tone, const std::wstring& text)> toast;
    std::function<bool()> idle;
    std::function<HWND()> owner;
    std::function<bool()> serviceMode;  // links are not opened then
  };

  explicit NoticeBoard(Hooks hooks);
  ~NoticeBoard();
  NoticeBoard(const NoticeBoard&) = delete;
  NoticeBoard& operator=(const NoticeBoard&) = delete;

  void onNotices(const std::vector<Notice>& notices);
  void tryShow();
  void showDialog(const Notice& notice);

  NoticeWatcher watcher;
  UiTimer retryTimer;
  Notice pending;
  DialogWindow* dialog = nullptr;

 private:
  Hooks hooks_;
  Connection connection_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvaron
