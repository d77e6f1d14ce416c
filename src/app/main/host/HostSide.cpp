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
#include "core/signal/UiThreadCheck.h"
#include "core/store/Settings.h"
#include "engine/host/HostEngine.h"
#include "engine/print/HostPrintService.h"
#include "host/accessories/HostAccessories.h"
#include "host/camera/CameraShare.h"

namespace kelvaron {

// The frame and the launch options are held by reference, so both must outlive this object.
HostSide::HostSide(MainFrame& frame, const LaunchOptions& launch)
    : frame_(frame), launchOptions_(launch), alive_(frame.aliveFlag()) {}

HostSide::~HostSide() {
  // The handlers go first, so that the steps below do not call back through them into parts
  // already taken down.
  disconnectSignals();
  endServing();
  stopEngine();
  releaseEngine();
  lockTimer_.stop();
}

void HostSide::createEngine() {
  assert_ui_thread();
  hostEngine_ = make_host_engine();
  hostAccessories_ = make_host_accessories();
  // Port 0 means that no port was given at launch; the engine is then told nothing.
  if (launchOptions_.port != 0) hostEngine_->set_launch_port(static_cast<uint16_t>(launchOptions_.port));
  // The service's system host answers no drop with its own account's folders.
  hostEngine_->set_system_host(serviceMode());
  // Only remembered here; start() acts on it once the pages and the tray are attached.
  listening_ = pref_get_bool("host/listen", true);
}

void HostSide::attach(RemotePage* remote, SettingsPage* settings, HistoryPage* history, Tray* trayIcon) {
  assert_ui_thread();
  remotePage_ = remote;
  settingsPage_ = settings;
  historyPage_ = history;
  tray_ = trayIcon;
}

// Needs createEngine and attach first: the engine, the remote page and the tray are used without a
// null check.
void HostSide::start() {
  assert_ui_thread();
  hostEngine_->reload_settings();
  if (listening_) {
    hostEngine_->start();
    return;
  }
  // The engine is not started on this path, so the home page and the tray are written here
  // directly.
  remotePage_->hostFailed = true;
  remotePage_->setHostState(1, utf8_to_wide("远程控制已关闭"));
  tray_->set_tip(trayStatus(0, false));
}

void HostSide::setMultiSession(bool on) {
  assert_ui_thread();
  if (multiSession_ == on) return;
  multiSession_ = on;
  syncGuests();
}

void HostSide::onSettingsSaved(const Settings& settings) {
  assert_ui_thread();
  if (hostEngine_) hostEngine_->reload_settings();
  // Set directly rather than through setMultiSession, so that the guests are synced once, after
  // their engines have reloaded, and even when the flag did not change.
  multiSession_ = settings.multi_session != 0;
  for (const std::unique_ptr<Guest>& guest : guests_) {
    if (guest->engine) guest->engine->reload_settings();
  }
  syncGuests();
  // Only a host that is off is started; one that is asking or serving keeps its session.
  if (listening_ && hostEngine_ && hostEngine_->state() == kHostOff) {
    LOG_INFO("settings: remote control is on but the host was stopped; listening again");
    hostEngine_->start();
  }
}

void HostSide::disconnectSignals() {
  assert_ui_thread();
  for (Connection& c : connections_) c.disconnect();
  connections_.clear();
}

void HostSide::endServing() {
  assert_ui_thread();
  endHostSide();
  pointerOverlay_.reset();
  printService_.reset();
  // Its capture thread sends through the host engine.
  cameraShare_.reset();
}

void HostSide::stopEngine() {
  assert_ui_thread();
  // The engine is null once releaseEngine has run, so a repeated teardown passes through.
  if (hostEngine_) hostEngine_->stop();
}

void HostSide::releaseEngine() {
  assert_ui_thread();
  hostEngine_.reset();
  hostAccessories_.reset();
}

}  // namespace kelvaron
