// Who is served, as the person at this computer reads it: the home page's
// status line and the tray's tip while controllers are connected.
#include <algorithm>
#include <vector>

#include "app/main/host/HostSide.h"
#include "app/shell/Tray.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/host/HostEngine.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

void HostSide::hostStatusText() {
  assert_ui_thread();
  if (!hostEngine_ || !remotePage_) return;
  const bool mainServing = hostEngine_->state() == kHostServing;
  // The first controller's name comes with its serving facts.
  if (mainServing && controllerName_.empty()) return;
  std::vector<ServedController> served;
  if (mainServing) served.push_back({controllerName_, watchingOnly_});
  for (const std::unique_ptr<Guest>& g : guests_) {
    if (g->serving) served.push_back({g->name, g->viewOnly});
  }
  if (served.empty()) return;
  remotePage_->setHostState(4, servingStatusLine(served, mainServing, voiceLive_, routeText_));
  const bool allViewOnly =
      std::all_of(served.begin(), served.end(), [](const ServedController& c) { return c.viewOnly; });
  if (tray_) tray_->set_tip(servingTrayTip(served.size(), allViewOnly));
}

RemotePage::HostPeople HostSide::controllerNames() const {
  assert_ui_thread();
  RemotePage::HostPeople people;
  if (hostEngine_ && hostEngine_->state() == 3) {
    people.count = 1;
    people.serving = true;
    people.firstName = controllerName_;
  }
  for (const std::unique_ptr<Guest>& g : guests_) {
    if (!g->serving) continue;
    if (people.count == 0) people.firstName = g->name.empty() ? utf8_to_wide("未知设备") : g->name;
    ++people.count;
  }
  return people;
}

}  // namespace kelvaron
