// The online reminders: the devices the user asked to hear about are
// announced when they come online or go offline.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/main/MainWindow.h"
#include "app/pages/DeviceEntry.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/DevicePrefs.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

// Compares this report with the one before, kept in presenceSeen_, and announces the differences.
// Only devices with a reminder enter the comparison, whatever else is online.
void MainWindow::onPresence(const std::set<std::string>& online) {
  std::map<std::string, bool> now;
  for (const std::string& code : DevicePrefs::instance().notify_devices()) now[code] = online.count(code) != 0;
  std::optional<DeviceList> devices;  // read once, and only when a name is needed
  bool changed = false;
  for (const auto& [code, isOnline] : now) {
    const auto seen = presenceSeen_.find(code);
    // A code met for the first time is recorded silently, or the first report after start would
    // announce every device. With A last seen offline, B not seen yet and both online now, A gets
    // a toast and B is only stored.
    if (seen == presenceSeen_.end() || seen->second == isOnline) continue;
    changed = true;
    LOG_INFO("presence: %s went %s", code.c_str(), isOnline ? "online" : "offline");
    // The change is logged and remembered while locked, but no name is looked up. One nameless
    // toast after the loop stands for all of them.
    if (locker_->locked()) continue;
    if (!devices) devices = collectDevices();
    const std::optional<DeviceEntry> entry = findDevice(*devices, code);
    const std::wstring name = entry && !entry->name.empty() ? entry->name : device_code_text(code);
    if (isOnline) {
      toast(theme::Success, format_text(utf8_to_wide("%1 已上线"), {name}), false);
    } else {
      toast(theme::Info, format_text(utf8_to_wide("%1 已离线"), {name}), false);
    }
  }
  // The lock keeps the names to itself.
  if (changed && locker_->locked()) toast(theme::Info, utf8_to_wide("关注的设备上线或离线"), true);
  // Replaced as a whole, so a device whose reminder was removed is forgotten and starts silently
  // if it is added again.
  presenceSeen_ = std::move(now);
}

void MainWindow::applyPresence(const std::vector<std::string>& codes, bool online) {
  // The set drops repeated codes, so the badge counts each device once, and it can be compared
  // with what the pages hold to spare them a needless rebuild.
  const std::set<std::string> unique(codes.begin(), codes.end());
  if (widgets_.remotePage && (widgets_.remotePage->onlineCodes != unique || widgets_.remotePage->presenceKnown != online)) {
    widgets_.remotePage->onlineCodes = unique;
    widgets_.remotePage->presenceKnown = online;
    widgets_.remotePage->syncFrequent();
  }
  if (widgets_.devicesPage && (widgets_.devicesPage->onlineCodes != unique || widgets_.devicesPage->presenceKnown != online)) {
    widgets_.devicesPage->onlineCodes = unique;
    widgets_.devicesPage->presenceKnown = online;
    widgets_.devicesPage->reload();
  }
  if (NavItem* item = widgets_.sidebar->items[Sidebar::Devices]) {
    item->badge = online ? static_cast<int32_t>(unique.size()) : 0;
    item->Invalidate();
  }
  // Without a known state the empty list must not pass for everyone having gone offline. The last
  // known states stay, and the next good report is compared with them.
  if (online) onPresence(unique);
}

void MainWindow::watchPresence() {
  if (!presence_) return;
  std::vector<std::string> codes = deviceCodesOf(collectDevices());
  for (std::string& code : DevicePrefs::instance().notify_devices()) codes.push_back(std::move(code));
  presence_->set_codes(std::move(codes));
}

void MainWindow::setPresenceActive(bool shown) {
  if (!presence_) return;
  // A hidden window needs no live list, but reminders must still arrive.
  presence_->set_active(shown || !DevicePrefs::instance().notify_devices().empty());
}

}  // namespace kelvaron
