/*
 * Takes the server's list of notices from the watcher and shows the first one not yet seen.
 * onNotices puts it in `pending`; tryShow shows it or sets the timer to try again, and records its
 * id in the preferences before showing it. Important notices open a dialog, the others become a
 * toast, and an open dialog holds back both kinds.
 */
#include "app/main/updates/NoticeBoard.h"

#include <utility>

#include "app/kit/Dialog.h"
#include "app/shell/Prefs.h"
#include "app/shell/ShellOpen.h"
#include "core/api/UpdateClient.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

std::vector<int64_t> loadSeenNotices() {
  std::wstring text;
  if (!pref_get("notices/seen", &text)) return {};
  return parse_seen_notices(wide_to_utf8(text));
}

// Rewrites the whole preference as comma-separated ids, such as `3,8,12`. Ids of 0 or less are
// left out, matching onNotices, which ignores such notices.
void markNoticeSeen(int64_t id) {
  const std::vector<int64_t> seen = add_seen_notice(loadSeenNotices(), id);
  std::string text;
  for (int64_t value : seen) {
    if (value <= 0) continue;
    if (!text.empty()) text += ',';
    text += std::to_string(value);
  }
  pref_set_text("notices/seen", utf8_to_wide(text));
}

std::wstring noticeToastText(const Notice& notice) {
  const std::string line = format_update_notes(notice.body, 1, 60);
  if (notice.title.empty()) return utf8_to_wide(line);
  if (line.empty()) return utf8_to_wide(notice.title);
  return utf8_to_wide(notice.title) + L"：" + utf8_to_wide(line);
}

DialogSpec noticeDialogSpec(const Notice& notice, HWND owner) {
  const bool withLink = is_web_link(notice.link);
  DialogSpec spec;
  spec.title = notice.title.empty() ? utf8_to_wide("公告") : utf8_to_wide(notice.title);
  spec.detailText = utf8_to_wide(notice.body);
  spec.okText = utf8_to_wide(withLink ? "查看详情" : "知道了");
  spec.cancelText = withLink ? utf8_to_wide("知道了") : std::wstring();
  // With a link the accepting button opens the browser, so the focus starts on the one that merely
  // closes.
  spec.focusCancel = withLink;
  spec.owner = owner;
  return spec;
}

NoticeBoard::NoticeBoard(Hooks hooks) : hooks_(std::move(hooks)) {
  connection_ = watcher.notices.connect([this](const std::vector<Notice>& notices) { onNotices(notices); });
}

// The flag falls first, so that callbacks still held by a dialog do nothing. `onClosed` is removed
// before closing because it would write to `dialog` of a board being destroyed.
NoticeBoard::~NoticeBoard() {
  *alive_ = false;
  connection_.disconnect();
  retryTimer.stop();
  watcher.stop();
  if (dialog) {
    DialogWindow* open = std::exchange(dialog, nullptr);
    open->onClosed = nullptr;
    open->close();
  }
}

// One notice is taken per delivery; later unseen ones wait for a following call. If the list holds
// nothing unseen, a notice still pending is dropped, so one the server has withdrawn is not shown.
void NoticeBoard::onNotices(const std::vector<Notice>& notices) {
  const std::vector<int64_t> seen = loadSeenNotices();
  for (const Notice& notice : notices) {
    if (notice.id <= 0) continue;
    bool shown = false;
    for (int64_t id : seen) shown = shown || id == notice.id;
    if (shown) continue;
    pending = notice;
    tryShow();
    return;
  }
  pending = Notice{};
}

void NoticeBoard::tryShow() {
  retryTimer.stop();
  if (pending.id <= 0) return;
  const bool important = pending.level == "important";
  const bool can = !dialog && (important ? hooks_.idle && hooks_.idle() : hooks_.canShowNow && hooks_.canShowNow());
  if (!can) {
    retryTimer.start(kNoticeRetryMs, [this] { tryShow(); });
    return;
  }
  const Notice notice = std::exchange(pending, Notice{});
  markNoticeSeen(notice.id);
  LOG_INFO("notices: showing #%lld (%s%s)", static_cast<long long>(notice.id), notice.level.c_str(),
           notice.link.empty() ? "" : ", with a link");
  if (important) {
    showDialog(notice);
    return;
  }
  if (hooks_.toast) hooks_.toast(notice.level == "warning" ? theme::Warning : theme::Info, noticeToastText(notice));
}

void NoticeBoard::showDialog(const Notice& notice) {
  DialogSpec spec = noticeDialogSpec(notice, hooks_.owner ? hooks_.owner() : nullptr);
  spec.onResult = [this, live = alive_, link = notice.link](bool accepted, bool) {
    if (!*live || !accepted || !is_web_link(link)) return;
    LOG_INFO("notices: opening the link in the browser");
    if (hooks_.serviceMode && hooks_.serviceMode()) return;
    shell_open(utf8_to_wide(link));
  };
  dialog = kelvaron::showDialog(std::move(spec));
  if (dialog) {
    // The pointer is compared so that the late closing of an earlier dialog cannot clear a newer
    // one.
    dialog->onClosed = [this, live = alive_, shown = dialog] {
      if (*live && dialog == shown) dialog = nullptr;
    };
  }
}

}  // namespace kelvaron
