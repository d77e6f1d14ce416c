// The host preferences kept by the main window (keep awake, screen on, hide
// the wallpaper, lock on privacy release) and what follows them: the
// execution state, the busy marker of a pending service update and the
// wallpaper while this computer is controlled.
#include <windows.h>

#include "app/main/MainWindow.h"
#include "app/shell/ServiceUpdate.h"
#include "core/store/Settings.h"
#include "engine/host/HostEngine.h"
#include "host/accessories/HostAccessories.h"
#include "host/wallpaper/WallpaperHider.h"

namespace kelvaron {

AwakeWish keepAwakeWish(bool controlled, bool controlling, bool hostActive, bool keepAwakePref_, bool screenOnPref_,
                        bool onBattery) {
  AwakeWish wish;
  wish.system = controlled || controlling || (hostActive && keepAwakePref_ && !onBattery);
  wish.display = controlling || (controlled && screenOnPref_);
  return wish;
}

void MainWindow::applyHostPrefs(const Settings& settings) {
  keepAwakePref_ = settings.keep_awake != 0;
  screenOnPref_ = settings.screen_on != 0;
  hideWallpaperPref_ = settings.hide_wallpaper != 0;
  const bool lockOnBreak = settings.lock_privacy_break != 0;
  if (hostSide_->accessories() && hostSide_->accessories()->lockAfterUnlock() != lockOnBreak) {
    hostSide_->accessories()->setLockAfterUnlock(lockOnBreak);
  }
  hostSide_->setMultiSession(settings.multi_session != 0);
  markUpdateBusy();
  syncWallpaper();
  hostPrefsTimer_.start(kHostPrefsRefreshMs, [this, live = alive_] {
    if (*live) applyHostPrefs(load_settings());
  });
}

void MainWindow::markUpdateBusy() {
  const int state = hostSide_->engine() ? hostSide_->engine()->state() : 0;
  const bool controlled = hostSide_->controlledNow();
  const bool controlling = sessions_->controllingNow();
  SYSTEM_POWER_STATUS power{};
  // Unknown power counts as mains power: the host stays reachable.
  const bool onBattery = GetSystemPowerStatus(&power) && power.ACLineStatus == 0;
  const AwakeWish wish = keepAwakeWish(controlled, controlling, state != 0, keepAwakePref_, screenOnPref_, onBattery);
  keepAwake_.set(wish.system, wish.display);
  if (!busyMarker_) busyMarker_ = std::make_unique<BusyMarker>(launch_.profile);
  busyMarker_->set_busy(controlled || controlling);
}

void MainWindow::syncWallpaper() {
  if (wallpaper_) wallpaper_->set_wanted(hideWallpaperPref_ && hostSide_->controlledNow());
}

}  // namespace kelvaron
