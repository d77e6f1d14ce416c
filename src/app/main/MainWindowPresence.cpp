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

void MainWindow::onPresence(const std::set<std::string>& online) {
  std::map<std::string, bool> now;
  for (const std::string& code : DevicePrefs::instance().notify_devices()) now[code] = online.count(code) != 0;
  std::optional<DeviceList> devices;  // read once, and only when a name is needed
  bool changed = false;
  for (const auto& [code, isOnline] : now) {
    const auto seen = presenceSeen.find(code);
    if (seen == presenceSeen.end() || seen->second == isOnline) continue;
    changed = true;
    LOG_INFO("presence: %s went %s", code.c_str(), isOnline ? "online" : "offline");
    if (appLocked) continue;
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
  if (changed && appLocked) toast(theme::Info, utf8_to_wide("关注的设备上线或离线"), true);
  presenceSeen = std::move(now);
}

}  // namespace kelvaron
