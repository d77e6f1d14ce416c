// The main window's file-transfer window: which session it serves (a
// controlling session, else the host side while this computer is
// controlled), the hooks it gets for it, the rows, listings and answers it is
// fed, the host side's progress dialogs, and the "send", "pull" and "xfer"
// commands.
#include <string>
#include <vector>

#include "app/main/host/HostSide.h"
#include "app/main/sessions/ControllerSessions.h"
#include "app/pages/TransferPage.h"
#include "app/session/SessionPane.h"
#include "app/shell/TextFormat.h"
#include "app/transfer/FilePane.h"
#include "app/transfer/FileTransferWindow.h"
#include "app/transfer/SystemProgress.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/device/OwnDevice.h"
#include "core/signal/UiThreadCheck.h"
#include "core/store/DevicePrefs.h"
#include "engine/host/HostEngine.h"
#include "engine/session/SessionEngine.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

namespace {

// Keeps one transfer window bound to one side at a time: transferMode_ is 1 for a controlling
// session, held in transferEngine_, 2 for the host side and 0 for neither. rebindTransferWindow
// makes that choice and is called whenever a session, the host or the active tab changes. The
// handlers built here are the window's way to the bound engine; results come back through the
// connections made in startTransfers and wireSessionTransfers. Since the window may be missing,
// code that uses it tests transferWindow_ first.
constexpr uint32_t kCapBrowseFiles = 0x800;  // Hello flag: the side serves listings and fetches
constexpr uint32_t kPermissionFiles = 2;
constexpr char kRemoteFolderPref[] = "xfer_dir";

// Both ends must have the feature: a peer that offers it does not count while this side's own
// switch is off.
bool bothFiles2(uint32_t peerFeatures) {
  return (peerFeatures & kFeatureFiles2) != 0 && (feature_switches() & kFeatureFiles2) != 0;
}

// The Connected state can outlast the link, so both are required before files are sent.
bool sessionUp(const SessionEngine* e) {
  return e->state() == SessionEngine::Connected && e->link_connected();
}

// The hooks both engines answer the same way: sends, the other side's file
// system and the tasks of their file bridge.
template <typename Engine>
void bindEngineHooks(FileTransferWindow::Handlers& h, Engine* e, const std::wstring& name) {
  // The engine's address is the identity of a binding: signal handlers compare it with the
  // window's owner to tell whether an event concerns what is shown. The hooks hold the raw
  // pointer, so they must not be called after the engine is gone.
  h.owner = e;
  h.peerName = name;
  h.sendFiles = [e](const std::vector<std::wstring>& paths, const std::wstring& folder, uint32_t policy) {
    e->send_files(paths, folder, policy);
  };
  h.listRemote = [e](const std::wstring& folder) { return e->list_remote(folder); };
  h.makeRemoteFolder = [e](const std::wstring& path) { return e->make_remote_folder(path); };
  h.cancelTask = [e](uint64_t id) { e->cancel_transfer(id); };
  h.pauseTask = [e](uint64_t id, bool paused) { e->pause_transfer(id, paused); };
  h.pauseAll = [e](bool paused) { e->pause_all_transfers(paused); };
  h.cancelAll = [e] { e->cancel_all_transfers(); };
  h.clearFinished = [e] { e->clear_finished_transfers(); };
}

// Features, permissions and flags are read inside the hooks at each call rather than captured,
// because they can arrive or change after the window was bound.
FileTransferWindow::Handlers sessionHandlers(SessionEngine* e, const std::wstring& label, const std::string& target,
                                             bool systemHost) {
  FileTransferWindow::Handlers h;
  bindEngineHooks(h, e, label);
  h.pullFile = [e](const std::wstring& path, const std::wstring& folder, uint32_t policy) {
    return e->pull_remote(path, folder, policy);
  };
  h.renameRemote = [e](const std::wstring& path, const std::wstring& name) {
    // 0 stands for "not asked"; transferCommand relies on a non-zero result to report that a
    // request went out.
    return bothFiles2(e->host_features()) ? e->rename_remote(path, name) : 0u;
  };
  h.deleteRemote = [e](const std::wstring& path) {
    return bothFiles2(e->host_features()) ? e->remove_remote(path) : 0u;
  };
  // Editing needs all three: the feature at both ends, the files permission, and a session that is
  // not view-only.
  h.canEditRemote = [e] {
    return bothFiles2(e->host_features()) && (e->host_permissions() & kPermissionFiles) != 0 &&
           !e->view_only();
  };
  h.hasSameNamePolicy = [e] { return bothFiles2(e->host_features()); };
  h.browsesRemote = true;
  h.canPull = [e] { return (e->host_caps() & kCapBrowseFiles) != 0; };
  h.isConnected = [e] { return sessionUp(e); };
  h.taskRows = [e] { return e->transfer_rows(); };
  h.peerMayBrowse = [e] { return e->peer_may_browse(); };
  h.setPeerMayBrowse = [e](bool on) { e->set_peer_may_browse(on); };
  // The last remote folder is remembered per target. Without a target there is no key to store it
  // under, and a system host gets no such hooks at all, so users of these two must expect them to
  // be empty.
  if (!target.empty() && !systemHost) {
    h.savedRemoteFolder = [target] { return utf8_to_wide(DevicePrefs::instance().get(target, kRemoteFolderPref)); };
    h.saveRemoteFolder = [target](const std::wstring& folder) {
      DevicePrefs::instance().set(target, kRemoteFolderPref, wide_to_utf8(folder));
    };
  }
  return h;
}

// The host side leaves the rename, delete and canEditRemote hooks empty, which is why
// transferCommand tests each of them before calling it.
FileTransferWindow::Handlers hostHandlers(HostEngine* e, const std::wstring& name) {
  FileTransferWindow::Handlers h;
  bindEngineHooks(h, e, name);
  h.pullFile = [e](const std::wstring& path, const std::wstring& folder, uint32_t policy) {
    return e->pull_files(path, folder, policy);
  };
  h.hasSameNamePolicy = [e] { return bothFiles2(e->controller_features()); };
  h.canPull = [e] { return (e->controller_flags() & kCapBrowseFiles) != 0; };
  h.isConnected = [e] { return e->state() == kHostServing; };
  h.taskRows = [e] { return e->host_transfer_rows(); };
  h.peerMayBrowse = [] { return true; };
  return h;
}

// One progress dialog can stand for several transfers, so its buttons pass a list of ids and each
// is forwarded to the engine.
void bridgePauses(SystemProgress& progress, HostEngine* e) {
  progress.onPause = [e](const std::vector<uint64_t>& ids, bool paused) {
    for (uint64_t id : ids) e->pause_transfer(id, paused);
  };
  progress.onCancel = [e](const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) e->cancel_transfer(id);
  };
}

}  // namespace

// hostSide_ must exist with its engine by now, as both are used without a test. Run it before
// sessions are expected to show transfers, since it creates the window they feed.
void ControllerSessions::startTransfers() {
  assert_ui_thread();
  auto keep = [this](Connection c) { connections_.push_back(std::move(c)); };
  const bool agent = frame_.serviceMode() && launchOptions_.system_host;
  transferWindow_ = std::make_unique<FileTransferWindow>();
  transferWindow_->systemHost = agent;
  const std::wstring ownName = utf8_to_wide(own_device_name());
  transferWindow_->localCaption = ownName.empty() ? L"本机" : ownName;
  if (!transferWindow_->Open()) {
    LOG_WARN("transfer window: could not be created");
    // With no window, transfers themselves go on: the progress dialogs and host connections below
    // are still set up.
    transferWindow_.reset();
  } else {
    transferWindow_->notify = [this](const std::wstring& text) { frame_.toast(theme::Warning, text, false); };
  }
  HostEngine* host = hostSide_->engine();
  hostSendProgress_ = std::make_unique<SystemProgress>(true);
  hostReceiveProgress_ = std::make_unique<SystemProgress>(false);
  for (SystemProgress* p : {hostSendProgress_.get(), hostReceiveProgress_.get()}) {
    p->systemAgent = agent;
    bridgePauses(*p, host);
  }
  // No message appears when nothing arrived, for instance after every file failed or was
  // cancelled.
  hostReceiveProgress_->onDone = [this](int ok, uint64_t bytes, bool, const std::wstring& folder) {
    if (ok <= 0) return;
    frame_.toast(theme::Success,
          format_text(L"已收到 %1 个文件（%2），保存在 %3", {std::to_wstring(ok), format_bytes(bytes), folder}), false);
  };
  // Both progress dialogs get the full list whatever the host's state, so they also hear how the
  // last tasks ended. The transfer window takes rows only while the host is serving.
  keep(host->transfer_rows.connect([this, host](std::vector<TransferRow> rows) {
    const std::wstring name = hostSide_->firstControllerName().empty() ? L"未知设备" : hostSide_->firstControllerName();
    hostSendProgress_->open(rows, nullptr, name);
    hostReceiveProgress_->open(rows, nullptr, name);
    if (!transferWindow_ || host->state() != kHostServing) return;
    transferWindow_->setRows(
        host, name, rows, [host](uint64_t id, bool paused) { host->pause_transfer(id, paused); },
        [host](uint64_t id) { host->cancel_transfer(id); });
  }));
  // The window may be serving a controlling session at this moment; a listing from the host's peer
  // must not land in that session's folder view.
  keep(host->fs_listing.connect([this, host](FsListing listing) {
    if (transferWindow_ && transferWindow_->bound && transferWindow_->owner == host) transferWindow_->onRemoteFolderGone(listing);
  }));
  keep(host->fs_event.connect([this, host](uint32_t id, bool ok) {
    if (transferWindow_ && transferWindow_->bound && transferWindow_->owner == host) transferWindow_->onNewFolderFailed(id, ok);
  }));
  keep(host->state_changed.connect([this](int) { rebindTransferWindow(); }));
  keep(host->controller_authorized.connect([this](std::wstring, std::wstring) {
    // The controller's name may come after the binding was made.
    if (transferWindow_ && transferMode_ == 2) transferWindow_->setPeerName(hostSide_->firstControllerName());
    syncTransferPage();
  }));
  if (transferPage_) transferPage_->onOpenWindow = [this] { openTransferWindow(); };
}

// To be called once for each engine, as every call adds another set of connections. The engine
// outlives single connections, so the handlers check at each event what the window is bound to.
void ControllerSessions::wireSessionTransfers(SessionEngine* engine) {
  assert_ui_thread();
  auto keep = [this](Connection c) { sessionConnections_.push_back(std::move(c)); };
  // Evaluated when an event arrives, not when it is wired: the window can be bound elsewhere in
  // between.
  const auto boundHere = [this, engine] {
    return transferWindow_ && transferWindow_->bound && transferWindow_->owner == engine;
  };
  keep(engine->transfer_rows_changed.connect([this, engine](std::vector<TransferRow> rows) {
    if (!transferWindow_) return;
    const SessionPane* pane = findPane(engine);
    // Rows are passed on even if the window is bound to another session. They are keyed by engine
    // and bring their own pause and cancel, so each row acts on the session it came from.
    transferWindow_->setRows(
        engine, pane ? pane->peerLabel() : std::wstring(), rows,
        [engine](uint64_t id, bool paused) { engine->pause_transfer(id, paused); },
        [engine](uint64_t id) { engine->cancel_transfer(id); });
  }));
  keep(engine->remote_listing.connect([this, boundHere](FsListing listing) {
    if (boundHere()) transferWindow_->onRemoteFolderGone(listing);
  }));
  keep(engine->remote_folder_made.connect([this, boundHere](uint32_t id, bool ok) {
    if (boundHere()) transferWindow_->onNewFolderFailed(id, ok);
  }));
  keep(engine->remote_op_done.connect([this, boundHere](uint32_t, bool ok) {
    if (!boundHere()) return;
    if (!ok) transferWindow_->toast(theme::Danger, L"操作失败：文件被占用、不存在或无权限");
    // The folder is read again after a failure too, as the list on screen may no longer match the
    // remote side.
    transferWindow_->showRemoteFolder();
  }));
  keep(engine->admitted.connect([this, boundHere] {
    if (boundHere()) transferWindow_->showRemoteFolder();
  }));
  // A changed permission can affect both what may be listed and which buttons apply, so both are
  // refreshed.
  keep(engine->permissions.connect([this, boundHere](uint32_t) {
    if (!boundHere()) return;
    transferWindow_->showRemoteFolder();
    transferWindow_->updateActions();
  }));
  keep(engine->state_changed.connect([this](int) { rebindTransferWindow(); }));
}

// Chooses between the current session, the one already bound, and the host side, in that order. It
// may be called at any time and as often as needed, because an unchanged choice leaves the binding
// alone.
void ControllerSessions::rebindTransferWindow() {
  assert_ui_thread();
  if (!transferWindow_) return;
  // Sessions that are over are dropped before the choice is made, whichever one the window is
  // bound to.
  for (const std::unique_ptr<SessionEngine>& e : sessionEngines_) {
    if (!engineLive(e.get())) transferWindow_->forgetSession(e.get());
  }
  const bool serving = hostSide_->engine() && hostSide_->engine()->state() == kHostServing;
  if (hostSide_->engine() && !serving) transferWindow_->forgetSession(hostSide_->engine());
  SessionEngine* chosen = currentSession();
  // The current session is null when the active tab has ended. If the user merely moves to such a
  // tab, the window stays with the session it was serving, as long as that one is live and still
  // has a pane.
  if (!chosen && transferMode_ == 1 && transferEngine_ && engineLive(transferEngine_) && findPane(transferEngine_)) {
    chosen = transferEngine_;
  }
  const int mode = chosen ? 1 : serving ? 2 : 0;
  // Binding again would replace the handlers under a user at work, so an unchanged choice only
  // refreshes the page. For mode 1 the engine must match too: going from session A to B keeps the
  // mode but needs a new binding. Mode 0 passes through to the unbind, which is guarded by its own
  // test.
  if (mode == transferMode_ && mode != 0 && (mode != 1 || chosen == transferEngine_)) {
    syncTransferPage();
    return;
  }
  transferMode_ = mode;
  transferEngine_ = mode == 1 ? chosen : nullptr;
  if (mode == 0) {
    if (transferWindow_->bound) transferWindow_->unbind();
  } else if (mode == 1) {
    const SessionPane* pane = findPane(chosen);
    auto record = connectRecords_.find(chosen);
    const std::string target = record != connectRecords_.end() ? record->second.target : std::string();
    const bool agent = frame_.serviceMode() && launchOptions_.system_host;
    const std::wstring label = pane ? pane->peerLabel() : std::wstring();
    transferWindow_->bind(sessionHandlers(chosen, label, target, agent), pane ? pane->peerName : std::wstring());
  } else {
    const std::wstring name = hostSide_->firstControllerName().empty() ? L"未知设备" : hostSide_->firstControllerName();
    transferWindow_->bind(hostHandlers(hostSide_->engine(), name), name);
  }
  syncTransferPage();
}

// The last argument is the number of live sessions, counted only in mode 1; the other two cases
// pass 1. A peer without a name gets a generic one.
void ControllerSessions::syncTransferPage() {
  assert_ui_thread();
  if (!transferPage_) return;
  if (transferMode_ == 1 && transferEngine_) {
    const SessionPane* pane = findPane(transferEngine_);
    std::wstring name = pane ? pane->peerName : std::wstring();
    if (name.empty()) name = L"远程设备";
    int live = 0;
    for (const std::unique_ptr<SessionEngine>& e : sessionEngines_) live += engineLive(e.get()) ? 1 : 0;
    transferPage_->syncSessions(name, true, live);
  } else if (transferMode_ == 2) {
    transferPage_->syncSessions(hostSide_->firstControllerName().empty() ? L"远程设备" : hostSide_->firstControllerName(), false, 1);
  } else {
    transferPage_->syncSessions(L"", false, 1);
  }
}

// Binds before looking at bound, so a session whose change has not been handled yet is still
// served.
void ControllerSessions::openTransferWindow() {
  assert_ui_thread();
  rebindTransferWindow();
  if (!transferWindow_ || !transferWindow_->bound) {
    frame_.toast(theme::Info, L"没有进行中的会话，无法传输文件", false);
    return;
  }
  FileTransferWindow& w = *transferWindow_;
  // Centred once only; on later openings the window stays where the user left it.
  if (!w.shownOnce) {
    w.shownOnce = true;
    w.CenterOn(nullptr);
  }
  w.local->setTitle(w.localCaption);
  w.showRemoteFolder();
  w.showLocalFolder(w.local->path);
  w.updateBrowseSwitch();
  w.updateActions();
  // A minimised window still counts as visible to IsWindowVisible, so it needs its own test and
  // SW_RESTORE; otherwise it would stay minimised.
  if (IsIconic(w.hwnd)) {
    ShowWindow(w.hwnd, SW_RESTORE);
  } else if (!IsWindowVisible(w.hwnd)) {
    ShowWindow(w.hwnd, SW_SHOW);
  }
  w.BringToFront();
}

// The whole string is one path and is not split. A controlling session that is up takes it; if
// that session is reconnecting, the host side gets it when serving, otherwise the user is told.
void ControllerSessions::sendFiles(const std::wstring& files, const std::wstring& destination) {
  assert_ui_thread();
  if (files.empty()) return;
  const std::vector<std::wstring> paths{files};
  if (SessionEngine* engine = currentSession(); engine && sessionUp(engine)) {
    engine->send_files(paths, destination, transferPolicy_);
    return;
  }
  if (!hostSide_->engine() || hostSide_->engine()->state() != kHostServing) {
    frame_.toast(theme::Warning, L"没有进行中的会话，无法发送文件", false);
    return;
  }
  hostSide_->engine()->send_files(paths, destination, transferPolicy_);
}

void ControllerSessions::transferCommand(const std::wstring& command) {
  assert_ui_thread();
  // Writes rest only on a match, so a failed test leaves an earlier result intact.
  const auto prefixed = [&command](const wchar_t* prefix, std::wstring* rest) {
    const size_t n = wcslen(prefix);
    if (command.compare(0, n, prefix) != 0) return false;
    *rest = command.substr(n);
    return true;
  };
  FileTransferWindow* w = transferWindow_.get();
  if (command == L"where") {
    // Answers without a window as well, with zeros and empty paths.
    LOG_INFO("transfer window: bound=%d local=[%s] remote=[%s]", w && w->bound ? 1 : 0,
             w ? wide_to_utf8(w->local->path).c_str() : "", w ? wide_to_utf8(w->remote->path).c_str() : "");
    LOG_INFO("transfer panes: hidden=%d local-rows=%d remote-rows=%d", w && w->showHidden ? 1 : 0,
             w ? static_cast<int>(w->local->rowIsFolder.size()) : 0,
             w ? static_cast<int>(w->remote->rowIsFolder.size()) : 0);
    return;
  }
  SessionEngine* current = currentSession();
  // At most one of the two sides is true, and a connected session goes before the host.
  const bool sessionSide = current && current->state() == SessionEngine::Connected;
  const bool hostSide = !sessionSide && hostSide_->engine() && hostSide_->engine()->state() == kHostServing;
  if (command == L"tasks") {
    // Host rows are read even when the host is no longer serving, so finished tasks can still be
    // counted.
    const std::vector<TransferRow> rows =
        sessionSide ? current->transfer_rows() : hostSide_->engine() ? hostSide_->engine()->host_transfer_rows() : std::vector<TransferRow>();
    int counts[6] = {};
    int skipped = 0, resumed = 0, folders = 0;
    unsigned long long bytes = 0;
    for (const TransferRow& r : rows) {
      // The test keeps the index inside counts, which needs kTransferCancelled to be no more than
      // 5. A row with a higher state still counts in total.
      if (r.state <= kTransferCancelled) ++counts[r.state];
      // A skipped file is a finished one with its own status: three done rows of which one was
      // skipped give done=3 and skipped=1.
      if (r.state == kTransferDone && r.code == kStatusSkipped) ++skipped;
      if (r.resumed_from != 0) ++resumed;
      if (r.is_folder) ++folders;
      bytes += r.done;
    }
    LOG_INFO("transfer tasks: total=%zu queued=%d active=%d paused=%d done=%d failed=%d cancelled=%d skipped=%d "
             "resumed=%d folders=%d bytes=%llu",
             rows.size(), counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], skipped, resumed, folders,
             bytes);
    return;
  }
  if (command == L"open") {
    openTransferWindow();
    return;
  }
#if defined(KELVARON_TEST_BUILD)
  // The verbs that change what the window or a transfer does are scripts'
  // tools: test builds only; the product answers them as unknown.
  std::wstring rest;
  if (w && (command == L"hidden-on" || command == L"hidden-off")) {
    w->showHidden = command == L"hidden-on";
    w->local->setShowHidden(w->showHidden);
    w->remote->setShowHidden(w->showHidden);
    return;
  }
  if (prefixed(L"policy:", &rest)) {
    // sendFiles uses transferPolicy_, the window its own copy. "overwrite" sets 2 in both and
    // "skip" 4; "ask" gives 0 here but -1 in the window, while an unknown word gives 0 in both.
    transferPolicy_ = rest == L"overwrite" ? 2u : rest == L"skip" ? 4u : 0u;
    if (w) w->sameNamePolicy = rest == L"ask" ? -1 : static_cast<int32_t>(transferPolicy_);
    LOG_INFO("transfer: same-name policy set to %s", wide_to_utf8(rest).c_str());
    return;
  }
  const bool isRename = prefixed(L"rename:", &rest);
  // The delete test runs only if the rename one failed, so rest holds the text of whichever verb
  // matched.
  if (isRename || prefixed(L"delete:", &rest)) {
    bool asked = false;
    // A rename splits at the first bar: "rename:D:\a.txt|b.txt" asks for path "D:\a.txt" and name
    // "b.txt". Without a bar, or with nothing after it, no request is made and the log says so.
    if (w && w->bound && w->handlers.canEditRemote && w->handlers.canEditRemote()) {
      if (!isRename) {
        asked = w->handlers.deleteRemote && w->handlers.deleteRemote(rest) != 0;
      } else if (const size_t bar = rest.find(L'|'); bar != std::wstring::npos && bar + 1 < rest.size()) {
        asked = w->handlers.renameRemote && w->handlers.renameRemote(rest.substr(0, bar), rest.substr(bar + 1)) != 0;
      }
    }
    LOG_INFO("transfer: remote %s %s", isRename ? "rename" : "delete", asked ? "asked" : "not possible");
    return;
  }
  if (w && prefixed(L"local:", &rest)) {
    w->local->navigate(rest);
    return;
  }
  if (w && prefixed(L"remote:", &rest)) {
    // The command counts as handled even when nothing is bound; it then has no effect.
    if (w->bound) w->remote->navigate(rest);
    return;
  }
  if (command == L"pause-all" || command == L"resume-all" || command == L"cancel-all" || command == L"clear-finished") {
    // A generic lambda, because the session and host engines are different types that offer these
    // calls under the same names.
    const auto act = [&command](auto* e) {
      if (command == L"pause-all" || command == L"resume-all") {
        e->pause_all_transfers(command == L"pause-all");
      } else if (command == L"cancel-all") {
        e->cancel_all_transfers();
      } else {
        e->clear_finished_transfers();
      }
    };
    if (sessionSide) {
      act(current);
    } else if (hostSide) {
      act(hostSide_->engine());
    }
    return;
  }
#else
  (void)prefixed;
  (void)hostSide;
#endif
  // Only the word before the colon is logged, so a path in the argument stays out of the log;
  // without a colon the whole command is taken.
  const std::string word = wide_to_utf8(command.substr(0, command.find(L':')));
  LOG_WARN("transfer command '%s' is not one we know", word.c_str());
}

}  // namespace kelvaron
