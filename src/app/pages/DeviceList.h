// The merged device list the pages and the main window share: the device
// book plus the last records of the connection history, one entry per code.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelvaron {

constexpr size_t kDeviceListHistoryRecords = 200;

struct DeviceListEntry {
  std::string code;   // nine digits
  std::wstring name;  // may be empty
};

std::vector<DeviceListEntry> collectDevices();
std::vector<std::string> deviceCodesOf(const std::vector<DeviceListEntry>& devices);

}  // namespace kelvaron
