// The session window's notice banner: the active pane's current notice and
// the folder its action opens.
#include "app/session/RemoteWindow.h"

#include "app/session/NoticeBanner.h"
#include "app/session/SessionPane.h"
#include "app/shell/ShellOpen.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "ui/widget/Host.h"

namespace kelvaron {

void RemoteWindow::syncBanner() {
  if (!banner) return;
  if (active && !active->banner.text.empty()) {
    const PaneNote& notice = active->banner;
    banner->set(notice.kind == kNoteWarning ? kBannerWarning : kBannerInfo, notice.text,
                notice.action.empty() ? std::wstring() : utf8_to_wide("打开文件夹"));
  } else {
    banner->set(kBannerInfo, L"", L"");
  }
  if (host) host->UpdateLayout();
}

void RemoteWindow::openNoticeFolder() {
  if (!active || active->banner.action.empty()) return;
  // The service's system-host agent runs as SYSTEM: a folder it opened would
  // hand the desktop's user a file manager with its rights.
  if (is_system_agent.load()) {
    LOG_INFO("session window: the notice's folder is not opened by the system-host agent");
    return;
  }
  // Only a folder is ever opened: the notice may name a file the peer sent,
  // which "open" would start.
  const std::wstring folder = notice_folder(active->banner.action);
  if (folder.empty()) return;
  shell_open(folder);
}

}  // namespace kelvaron
