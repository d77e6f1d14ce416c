// The program's self-update as the window shows it: the updater's signals
// turned into the status the settings page shows, toasts and the install
// prompt, which waits while anyone's session would be cut.
#include "app/main/MainWindow.h"

#include <algorithm>

#include "app/kit/Dialog.h"
#include "app/main/TrackedDialog.h"
#include "app/pages/SettingsPage.h"
#include "app/shell/LaunchOptions.h"
#include "app/shell/Service.h"
#include "app/shell/TextFormat.h"
#include "core/api/UpdateClient.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/host/HostEngine.h"
#include "engine/session/SessionEngine.h"
#include "engine/update/Updater.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

// The words are picked by number, so their order must follow the kUpdate values; a number outside
// 0 to 6 reads as idle.
const char* updateStateWord(int32_t state) {
  static const char* const kWords[] = {"idle", "checking", "up-to-date", "downloading", "ready", "failed", "unavailable"};
  return state >= 0 && state <= 6 ? kWords[state] : "idle";
}

// Counts line feeds plus one: "a\nb" is 2 lines, and so is "a\n".
size_t noteLines(const std::wstring& notes) {
  if (notes.empty()) return 0;
  return static_cast<size_t>(std::count(notes.begin(), notes.end(), L'\n')) + 1;
}

}  // namespace

std::wstring relaunchArguments(const LaunchOptions& launch) {
  // The relaunched program must not connect again on its own: the connect
  // target and its modes stay behind (the password never travels).
  LaunchOptions kept = launch;
  // Clearing happens on a copy, so the running program keeps its own options. Whatever is not
  // cleared here is passed on, so a new option that starts a connection must be added to this
  // list.
  kept.connect.clear();
  kept.code.clear();
  kept.view_only = false;
  kept.files = false;
  kept.from_link = false;
  return launch_command_line(kept);
}

// The one place that changes the state, logs it and shows it. Version, notes and detail must be
// filled in before the call, since the page receives the whole status here.
void MainWindow::noteUpdateState(int32_t state, const std::string& logDetail) {
  updateStatus.state = state;
  LOG_INFO("update status: %s%s%s%s%s (notes: %zu lines)", updateStateWord(state), updateStatus.version.empty() ? "" : " ",
           wide_to_utf8(updateStatus.version).c_str(), logDetail.empty() ? "" : ", ", logDetail.c_str(),
           noteLines(updateStatus.notes));
  if (settingsPage) settingsPage->setUpdateState(updateStatus);
}

// All signals are connected before the updater starts, so none of its reports is missed.
void MainWindow::setupUpdater(const std::string& server) {
  updater = std::make_unique<Updater>();
  Updater& u = *updater;
  auto keep = [this](Connection c) { connections.push_back(std::move(c)); };
  keep(u.up_to_date.connect([this] {
    updateStatus = UpdateStatus{};
    noteUpdateState(kUpdateUpToDate, "");
  }));
  keep(u.offered.connect([this](const std::wstring& version, const std::wstring& notes, bool required) {
    updateRequired = required;
    // The notes are kept unshortened as well, because the install prompt formats them again with
    // smaller numbers than the settings page.
    updateNotes = wide_to_utf8(notes);
    updateStatus.version = version;
    updateStatus.notes = utf8_to_wide(format_update_notes(updateNotes, 40, 2000));
    // No real percentage equals -1, so even a first report of 0 differs from it and reaches the
    // page.
    updateStatus.progress = -1;
    // A verified download of this version stays ready. The updater's own
    // flag is no guide here: a quick download is done (and its signal still
    // on its way) by the time this offer arrives, and it still has to show.
    if (version == updateReadyVersion && updater->ready()) return;
    noteUpdateState(kUpdateDownloading, "");
    toast(theme::Info, format_text(utf8_to_wide("发现新版本 %1，正在下载"), {version}), false);
  }));
  keep(u.progress.connect([this](int percent) {
    // Drops repeats, and reports that arrive after the state has moved on, which would otherwise
    // change a finished or failed status.
    if (updateStatus.state != kUpdateDownloading || percent == updateStatus.progress) return;
    updateStatus.progress = percent;
    if (settingsPage) settingsPage->setUpdateState(updateStatus);
  }));
  keep(u.downloaded.connect([this](const std::wstring& version) {
    // Remembered so that a later offer of the same version is recognised as already downloaded and
    // does not go back to "downloading".
    updateReadyVersion = version;
    updateStatus.version = version;
    noteUpdateState(kUpdateReady, "");
    promptInstallUpdate(false, false, false);
  }));
  keep(u.failed.connect([this](const std::wstring& reason) {
    LOG_WARN("update: %s", wide_to_utf8(reason).c_str());
    // Only a failed check is forgiven this way; a failed download goes on to the failure text even
    // if ready() is true.
    if (reason != L"download" && updater->ready()) {
      noteUpdateState(kUpdateReady, "");  // a failed re-check leaves the download ready
      return;
    }
    if (reason == L"download") {
      updateStatus.detail = format_text(utf8_to_wide("新版本 %1 下载失败，稍后自动重试"), {updateStatus.version});
    } else {
      // With the version empty, promptInstallUpdate returns at its first test, so a failed check
      // cannot lead to an install prompt. A failed download keeps the version for its message.
      updateStatus.version.clear();
      updateStatus.notes.clear();
      // Any reason other than "download" and "unreachable" is shown as a failed verification.
      updateStatus.detail = utf8_to_wide(reason == L"unreachable" ? "无法连接服务器，请检查网络" : "更新校验失败");
    }
    noteUpdateState(kUpdateFailed, wide_to_utf8(reason));
  }));
  // The host engine must exist by now: without it nothing here would bring a postponed prompt back
  // when a served session ends.
  if (hostSide_->engine()) keep(hostSide_->engine()->state_changed.connect([this](int) { promptDeferredUpdate(); }));
  // Here and without a server the updater is created but not started. The unavailable state also
  // makes checkUpdateNow return early.
  if (launchOptions.from_service) {
    updateStatus.detail = utf8_to_wide(service_policy_no_auto_update() ? "自动更新已被管理员关闭"
                                                                       : "服务模式下自动在空闲时更新");
    noteUpdateState(kUpdateUnavailable, "service agent");
  } else if (!server.empty()) {
    u.start(server, "stable");
  } else {
    updateStatus.detail = utf8_to_wide("未配置服务器，无法检查更新");
    noteUpdateState(kUpdateUnavailable, "no server");
  }
  // The branch that starts the updater sets no state itself, so the page gets its first status
  // from this line.
  if (settingsPage) settingsPage->setUpdateState(updateStatus);
}

void MainWindow::checkUpdateNow() {
  if (!updater || updateStatus.state == kUpdateUnavailable) return;
  // The check is requested even during a download, but the page goes on showing the download and
  // its progress.
  if (updater->check_now() && updateStatus.state != kUpdateDownloading) {
    LOG_INFO("update: checking now (asked by the user)");
    noteUpdateState(kUpdateChecking, "");
  }
}

// Live means any of three: the host engine serving, a guest session serving, or a session of this
// window that is not idle. The install prompt and the notices both wait on it.
bool MainWindow::sessionsLive() const {
  if (hostSide_->engine() && hostSide_->engine()->state() == kHostServing) return true;
  for (const std::unique_ptr<HostSide::Guest>& g : hostSide_->guestSessions()) {
    if (g->engine && g->serving) return true;
  }
  for (const std::unique_ptr<SessionEngine>& e : sessions_->engines()) {
    if (e->state() != SessionEngine::Idle) return true;
  }
  return false;
}

void MainWindow::promptDeferredUpdate() {
  if (!updatePromptDeferred || sessionsLive()) return;
  // Asked on the next turn: the session's own end handling runs first.
  post_to_ui([this, live = alive] {
    // Everything is tested again, as a new session may have begun before this turn. Clearing the
    // flag makes several queued turns ask only once.
    if (!*live || !updatePromptDeferred || sessionsLive()) return;
    updatePromptDeferred = false;
    promptInstallUpdate(false, false, false);
  });
}

// `force` skips the test for a finished download and the wait for live sessions, but still needs a
// version and no open prompt. `explicitAsk` skips only the wait. `fromController` subjects the
// request to the controller check.
void MainWindow::promptInstallUpdate(bool force, bool explicitAsk, bool fromController) {
  if (!updater || updateStatus.version.empty() || !(force || updater->ready()) || updatePrompt) return;
  if (hostSide_->refuseFromController(fromController, "settings: install update", 2)) return;
  const std::string version = wide_to_utf8(updateStatus.version);
  if (!force && !explicitAsk && sessionsLive()) {
    LOG_INFO("update: %s is ready, asking once the live sessions are over", version.c_str());
    // The toast appears on the first postponement only; later calls find the flag set and stay
    // quiet.
    if (!updatePromptDeferred) {
      toast(theme::Info, format_text(utf8_to_wide("新版本 %1 已就绪，会话结束后提示更新"), {updateStatus.version}), false);
    }
    updatePromptDeferred = true;
    return;
  }
  if (!force) updatePromptDeferred = false;
  const bool required = updateRequired;
  const std::wstring notes = utf8_to_wide(format_update_notes(updateNotes, 8, 360));
  // A prompt the user asked for is answered by the side that asked. One that came by itself is
  // kept for the local user only when more than one controller is here: with 1 the controller may
  // answer, with 2 not.
  const bool localOnly = explicitAsk ? !fromController : hostSide_->controllersHere() > 1;
  DialogSpec spec = updatePromptSpec(updateStatus.version, required, notes, IsWindowVisible(hwnd) ? hwnd : nullptr,
                                     localOnly, hostSide_->controllerNames().count > 0);
  spec.onResult = [this, live = alive](bool accepted, bool) {
    if (!*live) return;
    LOG_INFO("update: install prompt %s", accepted ? "accepted" : "put off");
    // Who answers can differ from who asked, so the open dialog is consulted for its last input.
    // This works only while updatePrompt still points to it.
    const bool byController = updatePrompt && !updatePrompt->spec.localOnly && updatePrompt->lastInputFromController;
    // Putting the update off needs no permission; only accepting is checked.
    if (!accepted || hostSide_->refuseFromController(byController, "update prompt: install", 2)) return;
    // The program quits only after the install was started. If that fails it stays open with its
    // sessions and says so.
    if (updater->install(relaunchArguments(launchOptions))) {
      quit();
    } else {
      toast(theme::Danger, utf8_to_wide("启动更新失败，请从官网下载安装"), false);
    }
  };
  LOG_INFO("update: asking to install %s (%s, notes: %zu chars)", version.c_str(), required ? "required" : "optional",
           notes.size());
  // The dialog is tracked in updatePrompt, which the first test of this method uses to keep a
  // second prompt from opening.
  showTrackedDialog(std::move(spec), &updatePrompt, alive);
}

DialogSpec updatePromptSpec(const std::wstring& version, bool required, const std::wstring& notes, HWND owner,
                            bool localOnly, bool someoneControls) {
  DialogSpec spec;
  spec.title = utf8_to_wide("更新到 ") + version;
  spec.message = utf8_to_wide(required ? "此版本为必需更新，旧版本将无法连接" : "更新需要重启澄隼，进行中的会话将断开");
  if (!notes.empty()) {
    spec.detailLabel = utf8_to_wide("更新说明");
    spec.detailText = notes;
  }
  spec.okText = utf8_to_wide("立即更新");
  // A required update has no text for putting it off, and so the focus is not given to cancel
  // either.
  spec.cancelText = required ? std::wstring() : utf8_to_wide("稍后");
  spec.focusCancel = !required;
  spec.okDelayMs = 1200;
  spec.owner = owner;
  spec.localOnly = localOnly;
  if (localOnly && someoneControls) spec.hint = utf8_to_wide("需由本机用户操作");
  return spec;
}

// True means the command was recognised, not that something happened: a check without a server or
// a refused prompt still returns true. False leaves the command to the caller.
bool MainWindow::updateCommand(const std::wstring& command) {
  if (command == L"check-update") {
    checkUpdateNow();
  } else if (command == L"update-prompt") {
    promptInstallUpdate(true, false, false);
  } else if (command == L"update-prompt:remote") {
    // Acts as if a controller had asked, so the refusal and the choice of who may answer can be
    // seen without a real click from afar.
    promptInstallUpdate(true, true, true);
  } else if (command == L"check-notices") {
    checkNoticesNow();
  } else {
    return false;
  }
  return true;
}

}  // namespace kelvaron
