// The merged device list: the devices of the device book, of the connection
// history and of the trust store in one list keyed by device code, newest
// first, with the names a peer could have chosen to pass for another device
// withheld; and the small functions that mark presence, order, filter and
// split such a list. Pure functions over values; collectDevices takes each
// store's own lock only while copying from it, never two at once. UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/api/AccountClient.h"

namespace kelvaron {

class DeviceBook;
class SessionHistory;
class TrustStore;

// Counted sessions come from this many of the newest history records.
constexpr size_t kDeviceHistoryWindow = 200;

struct DeviceEntry {
  std::string code;           // nine digits; the key of a list
  std::wstring name;          // empty when unknown or withheld
  int64_t lastTime = 0;       // start of the newest counted session; 0: never connected
  uint32_t lastDuration = 0;  // ms
  bool trusted = false;
  bool inBook = false;
  int connectCount = 0;
  int presence = 0;  // 0 unknown, 1 offline, 2 online
  bool favourite = false;
  std::wstring group;
  bool account = false;
  bool nameFromPeer = false;
  std::wstring suspectName;  // a peer-given name that is withheld
  int suspectKind = 0;       // 0 none, 1 looks like a device code, 2 repeats another device's name
};

using DeviceList = std::vector<DeviceEntry>;

struct DeviceStores {
  DeviceBook* book = nullptr;         // null: DeviceBook::instance()
  SessionHistory* history = nullptr;  // null: SessionHistory::instance()
  TrustStore* trust = nullptr;        // null: TrustStore::instance()
};

DeviceList collectDevices(DeviceStores stores = {});

// Known: online codes get presence 2 and move ahead (stably), the others 1.
// Unknown: every presence 0, the order stays.
void markPresence(DeviceList& list, const std::set<std::string>& online, bool known);

enum class DeviceOrder : int32_t { Recent = 0, Name = 1, Code = 2 };
// Whether a goes before b: by name (named first, locale order with digit runs
// as numbers, then the codes) for DeviceOrder::Name, else by code.
bool compareDevices(DeviceOrder mode, const DeviceEntry& a, const DeviceEntry& b);

DeviceList filterDevices(const DeviceList& list, const std::wstring& query);

enum class DeviceFilter : int32_t { All = 0, Favourites = 1, Ungrouped = 2, Group = 3, Account = 4 };
bool passesFilter(const DeviceEntry& entry, DeviceFilter kind, const std::wstring& group);
DeviceList filterByKind(const DeviceList& list, DeviceFilter kind, const std::wstring& group);

void favouritesFirst(DeviceList& list);
std::vector<std::string> deviceCodesOf(const DeviceList& list);
std::optional<DeviceEntry> findDevice(const DeviceList& list, const std::string& code);

// Moves the account's devices (not this one, valid codes, each once) out of
// `merged` into the returned list, online first, then newest first.
DeviceList mergeAccountDevices(DeviceList& merged, const std::vector<AccountDevice>& account,
                               const std::string& ownCode, const std::set<std::string>& online, bool known);

// The warning for a withheld name; empty when none is withheld.
std::wstring nameWarning(const DeviceEntry& entry);

// Withholds the peer-given names of `list` that look like a device code or
// repeat the name of another entry or of `outside`.
void checkPeerNames(DeviceList& list, const std::vector<std::wstring>& outside);

// Locale order of two names, case ignored, digit runs read as numbers.
bool nameLess(const std::wstring& a, const std::wstring& b);

}  // namespace kelvaron
