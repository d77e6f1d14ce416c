/*
 * Keeps the list of peer entries in order of insertion and bounded in length. upsert feeds it from
 * outside ids, append makes its own ids in a range above those, and both end in trim. Status 0
 * marks an active entry, which trimming spares as long as it can and which fail_active and retire
 * turn into 2.
 */
#include "engine/host/ServedPeers.h"

namespace kelvaron {

namespace {

// States other than 3, 4 and 5 count as still active.
uint8_t status_of(int state) {
  switch (state) {
    case 3: return 1;
    case 4: return 2;
    case 5: return 3;
    default: return 0;
  }
}

}  // namespace

bool ServedPeers::upsert(uint64_t id, bool b, uint8_t c, const std::wstring& name, const std::wstring& detail,
                         uint64_t first, uint64_t last, int state, int32_t key, const std::wstring& label) {
  if (id < 1 || id > kMaxServedPeerId) return false;
  const uint8_t status = status_of(state);
  for (ServedPeer& e : entries_) {
    if (e.id != id || e.key != key) continue;
    // Name, kind and label are set at insertion and neither compared nor updated here.
    if (e.status == status && e.last == last && e.first == first && e.detail == detail) return false;
    e.status = status;
    e.last = last;
    e.first = first;
    e.detail = detail;
    return true;
  }
  ServedPeer e;
  e.id = id;
  if (b) e.kind = c == 0 ? 2 : (c == 1 ? 1 : 3);
  else e.kind = c == 1 ? 0 : 3;
  e.status = status;
  e.name = name;
  e.detail = detail;
  e.first = first;
  e.last = last;
  e.key = key;
  e.label = label;
  entries_.push_back(std::move(e));
  trim();
  return true;
}

void ServedPeers::append(uint8_t a, const std::wstring& name, const std::wstring& detail, uint64_t time, int32_t key,
                         const std::wstring& label) {
  ServedPeer e;
  // The base lies above kMaxServedPeerId, so such an id cannot meet one that upsert accepts.
  e.id = kAppendedPeerIdBase + counter_++;
  e.kind = a == 0 ? 5 : 4;
  e.status = 1;
  e.name = name;
  e.detail = detail;
  e.first = time;
  e.last = time;
  e.key = key;
  e.label = label;
  entries_.push_back(std::move(e));
  trim();
}

void ServedPeers::trim() {
  while (entries_.size() > kMaxServedPeers) {
    // Starts at the oldest entry as the fallback for a list in which all are active; the loop
    // replaces it with the oldest finished one.
    auto victim = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->status != 0) {
        victim = it;
        break;
      }
    }
    entries_.erase(victim);
  }
}

bool ServedPeers::fail_active(int32_t key) {
  bool changed = false;
  for (ServedPeer& e : entries_) {
    if (e.key != key || e.status != 0) continue;
    e.status = 2;
    changed = true;
  }
  return changed;
}

void ServedPeers::retire(int32_t key, int32_t to, const std::wstring& label) {
  // Must come before the keys change, since afterwards no entry would be found under `key`.
  fail_active(key);
  for (ServedPeer& e : entries_) {
    if (e.key != key) continue;
    e.key = to;
    e.label = label;
  }
}

void ServedPeers::clear() {
  entries_.clear();
  counter_ = 0;
}

bool served_kind_test(uint32_t kind, uint64_t a, uint64_t b) {
  switch (kind) {
    case 0:
    case 1:
    case 11:
      return a > 1;
    case 2:
    case 3:
    case 6:
    case 8:
      return true;
    case 12:
      // The counts are taken together, so 1 and 1 is enough.
      return a + b > 1;
    default:
      return false;
  }
}

}  // namespace kelvaron
