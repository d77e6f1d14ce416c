// The host side's life: made with the window, its engine made and wired at
// the start, listening last, and its teardown in the window's order.
#include "app/main/host/HostSide.h"

#include "app/host/ChatWindow.h"
#include "app/host/HostPanel.h"
#include "app/host/PointerOverlay.h"
#include "app/shell/Prefs.h"
#include "app/shell/Tray.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/Settings.h"
#include "engine/host/HostEngine.h"
#include "engine/print/HostPrintService.h"
#include "host/accessories/HostAccessories.h"
#include "host/camera/CameraShare.h"

namespace kelvaron {

HostSide::HostSide(MainFrame& frame, const LaunchOptions& launch)
    : frame_(frame), launchOptions(launch), alive(frame.aliveFlag()) {}

HostSide::~HostSide() {
  disconnectSignals();
  endServing();
  stopEngine();
  releaseEngine();
  lockTimer.stop();
}

void HostSide::createEngine() {
  hostEngine = make_host_engine();
  hostAccessories = make_host_accessories();
  if (launchOptions.port != 0) hostEngine->set_launch_port(static_cast<uint16_t>(launchOptions.port));
  listening = pref_get_bool("host/listen", true);
}

void HostSide::attach(RemotePage* remote, SettingsPage* settings, HistoryPage* history, Tray* trayIcon) {
  remotePage = remote;
  settingsPage = settings;
  historyPage = history;
  tray = trayIcon;
}

void HostSide::start() {
  hostEngine->reload_settings();
  if (listening) {
    hostEngine->start();
    return;
  }
  remotePage->hostFailed = true;
  remotePage->setHostState(1, utf8_to_wide("远程控制已关闭"));
  tray->set_tip(trayStatus(0, false));
}

void HostSide::setMultiSession(bool on) {
  if (multiSession == on) return;
  multiSession = on;
  syncGuests();
}

void HostSide::onSettingsSaved(const Settings& settings) {
  if (hostEngine) hostEngine->reload_settings();
  multiSession = settings.multi_session != 0;
  for (const std::unique_ptr<Guest>& guest : guests) {
    if (guest->engine) guest->engine->reload_settings();
  }
  syncGuests();
  if (listening && hostEngine && hostEngine->state() == kHostOff) {
    LOG_INFO("settings: remote control is on but the host was stopped; listening again");
    hostEngine->start();
  }
}

void HostSide::disconnectSignals() {
  for (Connection& c : connections) c.disconnect();
  connections.clear();
}

void HostSide::endServing() {
  endHostSide();
  pointerOverlay.reset();
  printService.reset();
  // Its capture thread sends through the host engine.
  cameraShare.reset();
}

void HostSide::stopEngine() {
  if (hostEngine) hostEngine->stop();
}

void HostSide::releaseEngine() {
  hostEngine.reset();
  hostAccessories.reset();
}

}  // namespace kelvaron
