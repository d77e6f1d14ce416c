/*
 * Merges the device book with recent history records into one list without repeated codes, and
 * reduces such a list to its codes. The book is read first, so its name wins over the peer name of
 * a record with the same code.
 */
#include "app/pages/DeviceList.h"

#include <set>

#include "core/base/Text.h"
#include "core/store/DeviceBook.h"
#include "core/store/SessionHistory.h"

namespace kelvaron {

std::vector<DeviceListEntry> collectDevices() {
  std::vector<DeviceListEntry> out;
  std::set<std::string> seen;
  for (const DeviceBook::Entry& entry : DeviceBook::instance().snapshot()) {
    // The insert succeeds only for a new code, which keeps the first of several entries.
    if (seen.insert(entry.code).second) out.push_back({entry.code, utf8_to_wide(entry.name)});
  }
  for (const HistoryItem& item : SessionHistory::instance().recent(kDeviceListHistoryRecords)) {
    std::string code;
    // A record of an address (a direct connection) names no device.
    if (!normalize_device_code(item.target, &code)) continue;
    if (seen.insert(code).second) out.push_back({code, utf8_to_wide(item.peer)});
  }
  return out;
}

std::vector<std::string> deviceCodesOf(const std::vector<DeviceListEntry>& devices) {
  std::vector<std::string> codes;
  codes.reserve(devices.size());
  for (const DeviceListEntry& d : devices) codes.push_back(d.code);
  return codes;
}

}  // namespace kelvaron
