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
  hostSide_->attach(remotePage, settingsPage, historyPage, tray.get());
  sessions_->attach({.remote = remotePage,
                     .devices = devicesPage,
                     .history = historyPage,
                     .transfer = transferPage,
                     .settings = settingsPage,
                     .content = contentStack,
                     .tray = tray.get()});
  hostSide_->wireHost();
  hostSide_->setupHostSide();
  hostSide_->setupHostPanel();
  auto keep = [this](Connection c) { connections.push_back(std::move(c)); };
  hostSide_->wireRemotePage();
  sessions_->startSessionWindows();
  sessions_->startTransfers();
  wirePages();
  remotePage->setListen(hostSide_->remoteControlOn());
  tray->allow_remote = hostSide_->remoteControlOn();
  const Settings settings = load_settings();
  applyHostPrefs(settings);
  set_microphone(settings.mic_device);
  remotePage->rotation = settings.code_rotate;
  remotePage->setPasswords();
  const std::string apiBase = api_endpoint(settings.relay_server);
  presence = std::make_unique<PresenceMonitor>();
  presence->set_api_base(trim_api_base(apiBase));
  keep(presence->online_changed.connect(
      [this](std::vector<std::string> codes, bool online) { applyPresence(codes, online); }));
  watchPresence();
  setPresenceActive(!launchOptions.tray);
  setupUpdater(apiBase);
  setupNotices(trim_api_base(apiBase));
  setupAccount(apiBase);
  hostSide_->start();
}

}  // namespace kelvaron
