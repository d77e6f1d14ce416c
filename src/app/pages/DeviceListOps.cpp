// Presence, orders, filters, the account split and the name warning of the
// merged device list.
#include <windows.h>

#include <algorithm>

#include "app/pages/DeviceEntry.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "core/store/DeviceNames.h"

namespace kelvaron {

void markPresence(DeviceList& list, const std::set<std::string>& online, bool known) {
  if (!known) {
    for (DeviceEntry& e : list) e.presence = 0;
    return;
  }
  for (DeviceEntry& e : list) e.presence = online.count(e.code) ? 2 : 1;
  // Reads the presence set just above, so the order of these two steps matters.
  std::stable_partition(list.begin(), list.end(), [](const DeviceEntry& e) { return e.presence == 2; });
}

bool nameLess(const std::wstring& a, const std::wstring& b) {
  // The lengths are passed explicitly, and zero is the function's failure result. Names that
  // compare equal are not less in either direction, which is how compareDevices recognises a tie.
  const int r = CompareStringEx(LOCALE_NAME_USER_DEFAULT, LINGUISTIC_IGNORECASE | SORT_DIGITSASNUMBERS, a.c_str(),
                                static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), nullptr, nullptr, 0);
  if (r != 0) return r == CSTR_LESS_THAN;
  // The comparison failed: code units over the shorter length, then the shorter first.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return a.size() < b.size();
}

bool compareDevices(DeviceOrder mode, const DeviceEntry& a, const DeviceEntry& b) {
  if (mode == DeviceOrder::Name) {
    // When exactly one of the two has a name, that one goes first. Two unnamed devices, or two
    // whose names tie, fall through to the codes, so different codes always have a definite order.
    if (a.name.empty() != b.name.empty()) return !a.name.empty();
    if (!a.name.empty()) {
      if (nameLess(a.name, b.name)) return true;
      if (nameLess(b.name, a.name)) return false;
    }
  }
  return a.code < b.code;
}

DeviceList filterDevices(const DeviceList& list, const std::wstring& query) {
  DeviceList out;
  for (const DeviceEntry& e : list) {
    // Name and group are matched as one text, with a space so that the two do not run together. A
    // withheld name is not searched, because name is then empty.
    const std::wstring text = e.group.empty() ? e.name : e.name + L" " + e.group;
    if (name_matches(query, text, e.code)) out.push_back(e);
  }
  return out;
}

bool passesFilter(const DeviceEntry& e, DeviceFilter kind, const std::wstring& group) {
  switch (kind) {
    case DeviceFilter::Favourites:
      return e.favourite;
    case DeviceFilter::Ungrouped:
      return e.group.empty();
    case DeviceFilter::Group:
      // An empty group argument matches the devices without a group.
      return e.group == group;
    case DeviceFilter::Account:
      return e.account;
    case DeviceFilter::All:
      break;
  }
  // Reached for All, and also for a number outside the enumeration, which then filters nothing
  // out.
  return true;
}

DeviceList filterByKind(const DeviceList& list, DeviceFilter kind, const std::wstring& group) {
  DeviceList out;
  for (const DeviceEntry& e : list) {
    if (passesFilter(e, kind, group)) out.push_back(e);
  }
  return out;
}

void favouritesFirst(DeviceList& list) {
  std::stable_partition(list.begin(), list.end(), [](const DeviceEntry& e) { return e.favourite; });
}

std::vector<std::string> deviceCodesOf(const DeviceList& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const DeviceEntry& e : list) out.push_back(e.code);
  return out;
}

std::optional<DeviceEntry> findDevice(const DeviceList& list, const std::string& code) {
  for (const DeviceEntry& e : list) {
    if (e.code == code) return e;
  }
  return std::nullopt;
}

DeviceList mergeAccountDevices(DeviceList& merged, const std::vector<AccountDevice>& account,
                               const std::string& ownCode, const std::set<std::string>& online, bool known) {
  DeviceList result;
  std::set<std::string> taken;
  for (const AccountDevice& a : account) {
    if (a.current) continue;
    std::string code;
    // The insert comes last, so only valid codes of other devices enter the set; its result turns
    // down a repeated account entry.
    if (!normalize_device_code(a.code, &code) || code == ownCode || !taken.insert(code).second) continue;
    auto it = std::find_if(merged.begin(), merged.end(), [&](const DeviceEntry& e) { return e.code == code; });
    const bool moved = it != merged.end();
    DeviceEntry e;
    if (moved) {
      // The entry is moved out before the erase, which invalidates the iterator. The history,
      // group and favourite mark thus go along with the device.
      e = std::move(*it);
      merged.erase(it);
    } else {
      e.code = code;
    }
    const std::wstring accountName = utf8_to_wide(a.name);
    // The account's name replaces a missing, withheld or peer-given name, but not one from the
    // book. Clearing the suspect fields removes the warning for the replaced name.
    if ((e.name.empty() || e.nameFromPeer) && !accountName.empty()) {
      e.name = accountName;
      e.nameFromPeer = false;
      e.suspectName.clear();
      e.suspectKind = 0;
    }
    e.account = true;
    // With known presence a moved entry keeps its value, so markPresence must have run on merged
    // before. In the other cases the account's own flag counts too, and the result is 1 or 2, not
    // 0.
    if (!moved || !known) e.presence = (a.online || (known && online.count(code))) ? 2 : 1;
    result.push_back(std::move(e));
  }
  // The account may have brought new names, so both lists are checked against each other. The
  // names of merged are collected after its own check: if a peer-given Office stands in both
  // lists, merged loses it first and its empty name no longer counts against the one in result.
  std::vector<std::wstring> resultNames;
  for (const DeviceEntry& e : result) resultNames.push_back(e.name);
  checkPeerNames(merged, resultNames);
  std::vector<std::wstring> mergedNames;
  for (const DeviceEntry& e : merged) mergedNames.push_back(e.name);
  checkPeerNames(result, mergedNames);
  std::stable_sort(result.begin(), result.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
    if ((a.presence == 2) != (b.presence == 2)) return a.presence == 2;
    return a.lastTime > b.lastTime;
  });
  return result;
}

// Any kind other than 0 and 1 gets the duplicate text. For kind 1 the message also gives the real
// code, since the withheld name itself reads like one.
std::wstring nameWarning(const DeviceEntry& e) {
  if (e.suspectKind == 0 || e.suspectName.empty()) return {};
  if (e.suspectKind == 1) {
    return format_text(L"对方名称「%1」疑似设备代码，实际设备代码为 %2", {e.suspectName, device_code_text(e.code)});
  }
  return format_text(L"对方名称「%1」与已有设备重复，请核对设备代码", {e.suspectName});
}

}  // namespace kelvaron
