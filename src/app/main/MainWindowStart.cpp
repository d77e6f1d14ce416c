// Starting the window's parts in their order: the host side's engine, the
// tray, the host's wiring and panel, the session windows, the transfers, the
// pages, the presence monitor, updates, notices and the account; the host
// listens last.
#include <string>
#include <vector>

#include "app/main/MainWindow.h"
#include "app/pages/RemotePage.h"
#include "core/api/ApiBase.h"
#include "core/store/Settings.h"
#include "engine/presence/PresenceMonitor.h"
#include "media/audio/AudioDevices.h"

namespace kelvaron {

void MainWindow::startEngines() {
  hostSide_->createEngine();
  setupTray();
  hostSide_->attach(widgets_.remotePage, widgets_.settingsPage, widgets_.historyPage, tray_.get());
  sessions_->attach({.remote = widgets_.remotePage,
                     .devices = widgets_.devicesPage,
                     .history = widgets_.historyPage,
                     .transfer = widgets_.transferPage,
                     .settings = widgets_.settingsPage,
                     .content = widgets_.contentStack,
                     .tray = tray_.get()});
  hostSide_->wireHost();
  hostSide_->setupHostSide();
  hostSide_->setupHostPanel();
  auto keep = [this](Connection c) { connections_.push_back(std::move(c)); };
  hostSide_->wireRemotePage();
  sessions_->startSessionWindows();
  sessions_->startTransfers();
  wirePages();
  widgets_.remotePage->setListen(hostSide_->remoteControlOn());
  tray_->allow_remote = hostSide_->remoteControlOn();
  const Settings settings = load_settings();
  applyHostPrefs(settings);
  set_microphone(settings.mic_device);
  widgets_.remotePage->rotation = settings.code_rotate;
  widgets_.remotePage->setPasswords();
  const std::string apiBase = api_endpoint(settings.relay_server);
  presence_ = std::make_unique<PresenceMonitor>();
  presence_->set_api_base(trim_api_base(apiBase));
  keep(presence_->online_changed.connect(
      [this](std::vector<std::string> codes, bool online) { applyPresence(codes, online); }));
  watchPresence();
  setPresenceActive(!launch_.tray);
  updates_->setupUpdater(apiBase);
  updates_->setupNotices(trim_api_base(apiBase));
  account_->setup(apiBase);
  hostSide_->start();
}

}  // namespace kelvaron
