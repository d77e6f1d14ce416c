// The end of a served session on this computer: once nobody is served any
// more, the virtual display the session added goes, and the computer is
// locked when the controller or the settings asked for it (at once after a
// closed session, after a grace period when the connection was lost, unless
// a controller is back by then).
#include <algorithm>

#include "app/main/host/HostSide.h"
#include "core/base/Log.h"
#include "core/signal/UiThreadCheck.h"
#include "core/store/Settings.h"
#include "engine/host/HostEngine.h"
#include "host/accessories/HostAccessories.h"
#include "host/vdd/VirtualDisplay.h"

namespace kelvaron {

void HostSide::onServingEnded(bool closed, const HostEngine* engine) {
  assert_ui_thread();
  const bool mainStillServed = hostEngine_ && hostEngine_.get() != engine && hostEngine_->state() == kHostServing;
  const bool guestStillServed = std::any_of(guests_.begin(), guests_.end(), [engine](const std::unique_ptr<Guest>& g) {
    return g->engine && g->engine.get() != engine && g->serving;
  });
  if (mainStillServed || guestStillServed) return;
  if (hostAccessories_ && hostAccessories_->display() && hostAccessories_->display()->on()) {
    LOG_INFO("virtual display: removed, the session ended");
    hostAccessories_->switchVirtual(0);
  }
  const bool asked = lockAfterSession_;
  // The controller's wish belongs to the session that just ended.
  lockAfterSession_ = false;
  if (asked) LOG_INFO("lock after: the controller asked for it for this session");
  if (load_settings().lock_after == 0 && !asked) return;
  if (closed) {
    lockWorkstation();
    return;
  }
  lockTimer_.start(kLockAfterLostMs, [this, live = alive_] {
    if (!*live || controlledNow()) return;
    lockWorkstation();
  });
}

}  // namespace kelvaron
