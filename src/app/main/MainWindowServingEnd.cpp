// The end of a served session on this computer: the virtual display the
// session added goes, and the computer is locked when the controller or the
// settings asked for it (at once after a closed session, after a grace
// period when the connection was lost, unless a controller is back by then).
#include "app/main/MainWindow.h"
#include "core/base/Log.h"
#include "core/store/Settings.h"
#include "engine/host/HostEngine.h"
#include "host/accessories/HostAccessories.h"
#include "host/vdd/VirtualDisplay.h"

namespace kelvaron {

void MainWindow::onServingEnded(bool closed) {
  if (hostAccessories && hostAccessories->display() && hostAccessories->display()->on()) {
    LOG_INFO("virtual display: removed, the session ended");
    hostAccessories->switchVirtual(0);
  }
  const bool asked = lockAfterSession;
  // The controller's wish belongs to the session that just ended.
  lockAfterSession = false;
  if (asked) LOG_INFO("lock after: the controller asked for it for this session");
  if (load_settings().lock_after == 0 && !asked) return;
  if (closed) {
    lockWorkstation();
    return;
  }
  lockTimer.start(kLockAfterLostMs, [this, live = alive] {
    if (!*live || (hostEngine && hostEngine->state() == 3)) return;
    lockWorkstation();
  });
}

}  // namespace kelvaron
