// The program's self-update as the window shows it: the updater's signals
// turned into the status the settings page shows, toasts and the install
// prompt, which waits while anyone's session would be cut.
#include "app/main/updates/AppUpdates.h"

#include <algorithm>
#include <utility>

#include "app/kit/Dialog.h"
#include "app/main/frame/TrackedDialog.h"
#include "app/main/host/HostSide.h"
#include "app/main/sessions/ControllerSessions.h"
#include "app/pages/SettingsPage.h"
#include "app/shell/LaunchOptions.h"
#include "app/shell/Service.h"
#include "app/shell/TextFormat.h"
#include "core/api/UpdateClient.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThread.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/host/HostEngine.h"
#include "engine/session/SessionEngine.h"
#include "engine/update/Updater.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

// The words stand in the order of the state numbers, so a new state needs its word at the matching
// index and a wider range check. A number outside 0 to 6 reads as "idle".
const char* updateStateWord(int32_t state) {
  static const char* const kWords[] = {"idle", "checking", "up-to-date", "downloading", "ready", "failed", "unavailable"};
  return state >= 0 && state <= 6 ? kWords[state] : "idle";
}

// Counts line breaks plus one: "a\nb" gives 2, and so does "a\n", as a trailing break counts as
// well.
size_t noteLines(const std::wstring& notes) {
  if (notes.empty()) return 0;
  return static_cast<size_t>(std::count(notes.begin(), notes.end(), L'\n')) + 1;
}

}  // namespace

std::wstring relaunchArguments(const LaunchOptions& launch) {
  // The relaunched program must not connect again on its own: the connect
  // target and its modes stay behind (the password never travels).
  LaunchOptions kept = launch;
  kept.connect.clear();
  kept.code.clear();
  kept.view_only = false;
  kept.files = false;
  kept.from_link = false;
  return launch_command_line(kept);
}

AppUpdates::AppUpdates(MainFrame& frame, const MainWidgets& widgets, HostSide& hostSide, ControllerSessions& sessions,
                       const LaunchOptions& launch, Hooks hooks)
    : frame_(frame), widgets_(widgets), hostSide_(hostSide), sessions_(sessions), launch_(launch),
      hooks_(std::move(hooks)) {}

AppUpdates::~AppUpdates() { disconnectSignals(); }

// The handlers capture this, so they have to be cut off before the object goes; the destructor
// does so through here. Clearing the list makes a second call harmless.
void AppUpdates::disconnectSignals() {
  assert_ui_thread();
  for (Connection& c : connections_) c.disconnect();
  connections_.clear();
}

bool AppUpdates::windowShown() const { return IsWindowVisible(frame_.ownerWindow()) != FALSE; }

// Version, notes and detail must be set in status_ before this call, because the log line and the
// settings page both read them from there.
void AppUpdates::noteUpdateState(int32_t state, const std::string& logDetail) {
  status_.state = state;
  LOG_INFO("update status: %s%s%s%s%s (notes: %zu lines)", updateStateWord(state), status_.version.empty() ? "" : " ",
           wide_to_utf8(status_.version).c_str(), logDetail.empty() ? "" : ", ", logDetail.c_str(),
           noteLines(status_.notes));
  if (widgets_.settingsPage) widgets_.settingsPage->setUpdateState(status_);
}

// Every handler is connected before the updater starts, so no early signal is missed. In service
// mode or without a server the updater exists but is not started, and the state becomes
// kUpdateUnavailable, which checkUpdateNow refuses.
void AppUpdates::setupUpdater(const std::string& server) {
  assert_ui_thread();
  updater_ = std::make_unique<Updater>();
  Updater& u = *updater_;
  auto keep = [this](Connection c) { connections_.push_back(std::move(c)); };
  keep(u.up_to_date.connect([this] {
    // The reset also empties the version, and without one promptInstallUpdate returns early.
    status_ = UpdateStatus{};
    noteUpdateState(kUpdateUpToDate, "");
  }));
  keep(u.offered.connect([this](const std::wstring& version, const std::wstring& notes, bool required) {
    required_ = required;
    // The unformatted notes are kept as well, because the install prompt formats them again with
    // smaller arguments than the settings page gets.
    notes_ = wide_to_utf8(notes);
    status_.version = version;
    status_.notes = utf8_to_wide(format_update_notes(notes_, 40, 2000));
    status_.progress = -1;
    // A verified download of this version stays ready. The updater's own
    // flag is no guide here: a quick download is done (and its signal still
    // on its way) by the time this offer arrives, and it still has to show.
    if (version == readyVersion_ && updater_->ready()) return;
    noteUpdateState(kUpdateDownloading, "");
    frame_.toast(theme::Info, format_text(utf8_to_wide("发现新版本 %1，正在下载"), {version}), false);
  }));
  keep(u.progress.connect([this](int percent) {
    // A late percentage must not touch a status that has moved on, and a repeated one needs no
    // redraw. The offer sets progress to -1, so even a first 0 differs and gets through.
    if (status_.state != kUpdateDownloading || percent == status_.progress) return;
    status_.progress = percent;
    if (widgets_.settingsPage) widgets_.settingsPage->setUpdateState(status_);
  }));
  keep(u.downloaded.connect([this](const std::wstring& version) {
    readyVersion_ = version;
    status_.version = version;
    noteUpdateState(kUpdateReady, "");
    promptInstallUpdate(false, false, false);
  }));
  keep(u.failed.connect([this](const std::wstring& reason) {
    LOG_WARN("update: %s", wide_to_utf8(reason).c_str());
    if (reason != L"download" && updater_->ready()) {
      noteUpdateState(kUpdateReady, "");  // a failed re-check leaves the download ready
      return;
    }
    // A failed download keeps version and notes, since the message names the version. The other
    // failures clear both, so no prompt can open for that version.
    if (reason == L"download") {
      status_.detail = format_text(utf8_to_wide("新版本 %1 下载失败，稍后自动重试"), {status_.version});
    } else {
      status_.version.clear();
      status_.notes.clear();
      status_.detail = utf8_to_wide(reason == L"unreachable" ? "无法连接服务器，请检查网络" : "更新校验失败");
    }
    noteUpdateState(kUpdateFailed, wide_to_utf8(reason));
  }));
  // The end of a host session may be what a deferred prompt waits for. The host engine has to
  // exist by this point for its changes to be heard.
  if (hostSide_.engine()) keep(hostSide_.engine()->state_changed.connect([this](int) { promptDeferredUpdate(); }));
  if (launch_.from_service) {
    status_.detail = utf8_to_wide(service_policy_no_auto_update() ? "自动更新已被管理员关闭"
                                                                       : "服务模式下自动在空闲时更新");
    noteUpdateState(kUpdateUnavailable, "service agent");
  } else if (!server.empty()) {
    u.start(server, "stable");
  } else {
    status_.detail = utf8_to_wide("未配置服务器，无法检查更新");
    noteUpdateState(kUpdateUnavailable, "no server");
  }
  // The branch that starts the updater does not call noteUpdateState itself, so the page is given
  // the current status here.
  if (widgets_.settingsPage) widgets_.settingsPage->setUpdateState(status_);
}

void AppUpdates::checkUpdateNow() {
  assert_ui_thread();
  if (!updater_ || status_.state == kUpdateUnavailable) return;
  // The check is requested even during a download, but the status then goes on showing the
  // download instead of switching to checking.
  if (updater_->check_now() && status_.state != kUpdateDownloading) {
    LOG_INFO("update: checking now (asked by the user)");
    noteUpdateState(kUpdateChecking, "");
  }
}

// Covers the main host engine, the guest sessions and the outgoing ones. A controller engine
// counts in any state but Idle, so a connection still being set up holds the prompt back too.
bool AppUpdates::sessionsLive() const {
  if (hostSide_.engine() && hostSide_.engine()->state() == kHostServing) return true;
  for (const std::unique_ptr<HostSide::Guest>& g : hostSide_.guestSessions()) {
    if (g->engine && g->serving) return true;
  }
  for (const std::unique_ptr<SessionEngine>& e : sessions_.engines()) {
    if (e->state() != SessionEngine::Idle) return true;
  }
  return false;
}

void AppUpdates::promptDeferredUpdate() {
  assert_ui_thread();
  if (!promptDeferred_ || sessionsLive()) return;
  // Asked on the next turn: the session's own end handling runs first.
  post_to_ui([this, live = frame_.aliveFlag()] {
    // Things may have changed before this turn runs: the window may be gone, the prompt already
    // asked, or a new session begun. The alive flag is tested first because the other tests read
    // members. If a session is live again, the deferral stays set for a later call.
    if (!*live || !promptDeferred_ || sessionsLive()) return;
    promptDeferred_ = false;
    promptInstallUpdate(false, false, false);
  });
}

// force skips both the wait for a finished download and the wait for live sessions; explicitAsk
// skips only the latter. A known version is needed in each case, and an open prompt blocks a
// second one.
void AppUpdates::promptInstallUpdate(bool force, bool explicitAsk, bool fromController) {
  assert_ui_thread();
  if (!updater_ || status_.version.empty() || !(force || updater_->ready()) || updatePrompt_) return;
  if (hostSide_.refuseFromController(fromController, "settings: install update", 2)) return;
  const std::string version = wide_to_utf8(status_.version);
  if (!force && !explicitAsk && sessionsLive()) {
    LOG_INFO("update: %s is ready, asking once the live sessions are over", version.c_str());
    // Only the first deferral shows the toast; later calls while the prompt is still waiting stay
    // quiet.
    if (!promptDeferred_) {
      frame_.toast(theme::Info, format_text(utf8_to_wide("新版本 %1 已就绪，会话结束后提示更新"), {status_.version}), false);
    }
    promptDeferred_ = true;
    return;
  }
  // A forced prompt leaves a waiting one pending, so that one is still asked when the sessions
  // end.
  if (!force) promptDeferred_ = false;
  const bool required = required_;
  const std::wstring notes = utf8_to_wide(format_update_notes(notes_, 8, 360));
  // When asked for explicitly, the prompt is local unless a controller asked. Otherwise the number
  // of controllers decides: with one it is not restricted, with two it is local only.
  const bool localOnly = explicitAsk ? !fromController : hostSide_.controllersHere() > 1;
  DialogSpec spec = updatePromptSpec(status_.version, required, notes, windowShown() ? frame_.ownerWindow() : nullptr,
                                     localOnly, hostSide_.controllerNames().count > 0);
  // The answer arrives later, so the alive flag comes before any member. Who pressed the button is
  // judged anew from the dialog's last input, as a controller may accept a prompt it did not open;
  // a prompt limited to local use skips that test.
  spec.onResult = [this, live = frame_.aliveFlag()](bool accepted, bool) {
    if (!*live) return;
    LOG_INFO("update: install prompt %s", accepted ? "accepted" : "put off");
    const bool byController = updatePrompt_ && !updatePrompt_->spec.localOnly && updatePrompt_->lastInputFromController;
    if (!accepted || hostSide_.refuseFromController(byController, "update prompt: install", 2)) return;
    // The program quits only once the install has started; if it fails, the program keeps running
    // and says so in a toast.
    if (updater_->install(relaunchArguments(launch_))) {
      hooks_.quit();
    } else {
      frame_.toast(theme::Danger, utf8_to_wide("启动更新失败，请从官网下载安装"), false);
    }
  };
  LOG_INFO("update: asking to install %s (%s, notes: %zu chars)", version.c_str(), required ? "required" : "optional",
           notes.size());
  // The dialog is tracked through updatePrompt_, which the guard at the top and the result handler
  // both read.
  showTrackedDialog(std::move(spec), &updatePrompt_, frame_.aliveFlag());
}

// A required update gets an empty cancel text and no focus on cancel; an optional one starts with
// the focus on cancel. The hint about the local user appears only if the prompt is local and
// someone is controlling this machine.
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
  spec.cancelText = required ? std::wstring() : utf8_to_wide("稍后");
  spec.focusCancel = !required;
  spec.okDelayMs = 1200;
  spec.owner = owner;
  spec.localOnly = localOnly;
  if (localOnly && someoneControls) spec.hint = utf8_to_wide("需由本机用户操作");
  return spec;
}

// True means the command was recognised, not that a prompt opened or a check began. Both prompt
// commands force, so they work before the download is ready, but only the remote one passes
// through the controller refusal as a controller's request.
bool AppUpdates::updateCommand(const std::wstring& command) {
  assert_ui_thread();
  if (command == L"check-update") {
    checkUpdateNow();
  } else if (command == L"update-prompt") {
    promptInstallUpdate(true, false, false);
  } else if (command == L"update-prompt:remote") {
    promptInstallUpdate(true, true, true);
  } else if (command == L"check-notices") {
    checkNoticesNow();
  } else {
    return false;
  }
  return true;
}

const UpdateStatus& AppUpdates::updateStatus() const { return status_; }
Updater* AppUpdates::updater() const { return updater_.get(); }
DialogWindow* AppUpdates::updatePrompt() const { return updatePrompt_; }
bool AppUpdates::updatePromptDeferred() const { return promptDeferred_; }
NoticeBoard* AppUpdates::noticeBoard() const { return noticeBoard_.get(); }
DialogWindow* AppUpdates::installPrompt() const { return installPrompt_; }
bool AppUpdates::installing() const { return installing_; }

}  // namespace kelvaron
