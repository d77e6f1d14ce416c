// Whether the session bar shows: always outside full screen and mini mode
// (or when pinned), else only once the pointer asked for it at the top edge.
// The window keeps the state; the bar that shows it follows it.
#include "app/session/RemoteWindow.h"
#include "core/base/Log.h"

namespace kelvaron {

void RemoteWindow::setBarShown(bool shown) {
  if (shown == barShown) return;
  barShown = shown;
  LOG_INFO("session bar: %s", shown ? "shown" : "hidden");
}

void RemoteWindow::revealBar() {
  if (!fullscreen && !mini) return;
  setBarShown(true);
}

}  // namespace kelvaron
