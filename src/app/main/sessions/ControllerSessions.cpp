// The controller sessions' life: made with the window, wired to the frame's
// pages, the connects held while the app is locked, the saved settings taken
// over by every session window, and the teardown in the window's order.
#include "app/main/sessions/ControllerSessions.h"

#include <algorithm>

#include "app/main/sessions/SessionEndNotes.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/transfer/FileTransferWindow.h"
#include "app/transfer/SystemProgress.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "core/store/Settings.h"
#include "engine/session/SessionEngine.h"
#include "host/input/Typing.h"

namespace kelvaron {

ControllerSessions::ControllerSessions(MainFrame& frame, HostSide& host, const LaunchOptions& launch)
    : frame_(frame), hostSide_(&host), launchOptions_(launch), alive_(frame.aliveFlag()) {}

ControllerSessions::~ControllerSessions() {
  disconnectSignals();
  end();
}

void ControllerSessions::attach(const FramePages& pages) {
  assert_ui_thread();
  remotePage_ = pages.remote;
  devicesPage_ = pages.devices;
  historyPage_ = pages.history;
  transferPage_ = pages.transfer;
  contentStack_ = pages.content;
  tray_ = pages.tray;
}

void ControllerSessions::disconnectSignals() {
  assert_ui_thread();
  for (Connection& c : connections_) c.disconnect();
  connections_.clear();
  for (Connection& c : sessionConnections_) c.disconnect();
  sessionConnections_.clear();
}

void ControllerSessions::end() {
  assert_ui_thread();
  phaseTimer_.stop();
  endNotes_.reset();
  // The transfer window and the progress drivers hold callables into the
  // engines: they go first.
  transferWindow_.reset();
  hostSendProgress_.reset();
  hostReceiveProgress_.reset();
  // An engine releases its picture's swap chain as it goes, while the session
  // window it drew into still exists (a chain whose window is gone crashed
  // Direct3D on release). The panes' connections outlive the signals safely.
  for (const std::unique_ptr<SessionEngine>& engine : sessionEngines_) engine->stop();
  sessionEngines_.clear();
  detachedWindows_.clear();
  remoteWindow_.reset();
  for (auto& [engine, record] : connectRecords_) wipe(&record.password);
  connectRecords_.clear();
  dropHeldConnects();
  wipe(&invitePassword_);
}

void ControllerSessions::runHeldIdentityConnect() {
  assert_ui_thread();
  HeldIdentityConnect identity = std::move(heldIdentityConnect_);
  heldIdentityConnect_ = HeldIdentityConnect{};
  if (identity.engine) {
    SessionPane* pane = findPane(identity.engine);
    if (pane && pane->stage == kStageClosed && pane->engine->state() == SessionEngine::Idle &&
        identity.engine->state() == SessionEngine::Idle) {
      LOG_INFO("app lock: running the fingerprint-confirmed connect that was held");
      startConnect(identity.code, identity.password, identity.changed, !identity.changed, true, identity.mode,
                   identity.engine);
    }
    wipe(&identity.password);
  }
}

void ControllerSessions::runHeldRetry() {
  assert_ui_thread();
  HeldRetry retry = std::move(heldRetry_);
  heldRetry_ = HeldRetry{};
  if (retry.engine) {
    RemoteWindow* owner = nullptr;
    SessionPane* pane = findPane(retry.engine, &owner);
    const bool tab = pane && owner && std::find(owner->tabs.begin(), owner->tabs.end(), pane) != owner->tabs.end();
    if (tab && pane->stage == kStageClosed) {
      LOG_INFO("app lock: running the session retry that was held");
      retrySession(pane, retry.password);
    }
    wipe(&retry.password);
  }
}

void ControllerSessions::applySettings(const Settings& settings) {
  assert_ui_thread();
  if (remoteWindow_) {
    RemoteWindow& window = *remoteWindow_;
    const int clipboard = settings.clipboard >= 0 && settings.clipboard < 4 ? settings.clipboard : 1;
    if (clipboard != window.clipboardDefault) {
      window.clipboardDefault = clipboard;
      for (SessionPane* pane : window.panes) pane->setClipboardMode(static_cast<uint32_t>(clipboard), false);
    }
    const SessionOptions limits = sessionOptions(settings, false);
    for (SessionPane* pane : window.panes) pane->applyStreamLimits(limits);
    const int confine = settings.confine_mouse != 0 ? 1 : 0;
    if (confine != window.confineDefault) {
      window.confineDefault = confine;
      if (window.confineWanted != (confine != 0)) {
        window.confineWanted = confine != 0;
        window.syncControls();
      }
    }
    window.setOpenMode(settings.session_open);
    window.setTabLabelMode(settings.tab_label);
  }
  for (const std::unique_ptr<RemoteWindow>& detached : detachedWindows_) applySessionSettings(*detached, settings);
}

}  // namespace kelvaron
