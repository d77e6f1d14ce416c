// collectDevices: the book, the history and the trust store merged by code.
#include <windows.h>

#include <algorithm>
#include <unordered_map>

#include "app/pages/DeviceEntry.h"
#include "core/base/SanitizeText.h"
#include "core/base/Text.h"
#include "core/store/DeviceBook.h"
#include "core/store/DeviceNames.h"
#include "core/store/SessionHistory.h"
#include "core/store/TrustStore.h"

namespace kelvaron {
namespace {

// FNV-1a over the code's bytes.
struct DeviceCodeHash {
  // FNV-1a mixes each byte in by xor before the multiply, and the unsigned product wraps modulo
  // 2^64. Where size_t has 32 bits, the cast keeps the low half.
  size_t operator()(const std::string& code) const {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : code) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    return static_cast<size_t>(h);
  }
};

// Keeps list_ in the order codes are first added and index_ as a map from code to position in it.
// Positions are stored rather than pointers because push_back may move the entries. For the same
// reason a result of find or get holds only until the next get that adds an entry.
class DeviceMerger {
 public:
  DeviceEntry* find(const std::string& code) {
    auto it = index_.find(code);
    return it == index_.end() ? nullptr : &list_[it->second];
  }
  DeviceEntry& get(const std::string& code) {
    if (DeviceEntry* e = find(code)) return *e;
    // The size before the push is the position of the new entry: with three entries present the
    // index gets 3, where push_back then puts it.
    index_.emplace(code, list_.size());
    list_.push_back(DeviceEntry{});
    list_.back().code = code;
    return list_.back();
  }
  // Empties the list but leaves the positions in index_, so find and get must not be called
  // afterwards.
  DeviceList take() { return std::move(list_); }

 private:
  DeviceList list_;
  std::unordered_map<std::string, size_t, DeviceCodeHash> index_;
};

// A name read from a file that a peer chose: control, bidi and invisible
// format characters dropped, at most kNameTextLimit bytes.
std::wstring cleanPeerName(const std::string& raw) { return utf8_to_wide(sanitize_text(raw, kNameTextLimit)); }

// Fills only an empty name, so a book name or an earlier peer name stays. The flag is what lets
// checkPeerNames withhold the name later; names without it are left alone.
void takePeerName(DeviceEntry& e, const std::string& raw) {
  if (!e.name.empty()) return;
  std::wstring name = cleanPeerName(raw);
  if (name.empty()) return;
  e.name = std::move(name);
  e.nameFromPeer = true;
}

}  // namespace

DeviceList collectDevices(DeviceStores stores) {
  DeviceBook& book = stores.book ? *stores.book : DeviceBook::instance();
  SessionHistory& history = stores.history ? *stores.history : SessionHistory::instance();
  TrustStore& trust = stores.trust ? *stores.trust : TrustStore::instance();

  DeviceMerger merger;
  for (const DeviceBook::Entry& b : book.snapshot()) {
    DeviceEntry& e = merger.get(b.code);
    e.inBook = true;
    e.name = utf8_to_wide(b.name);
    e.favourite = b.fav;
    e.group = utf8_to_wide(b.group);
  }

  for (const HistoryItem& h : history.recent(kDeviceHistoryWindow)) {
    if (!h.outgoing || !h.authorized || h.reason == kHistoryReasonFailed) continue;
    std::string code;
    if (!normalize_device_code(h.target, &code)) continue;
    // Hiding a code keeps history from adding it, but a code that is already listed, for example
    // from the book, still has its sessions counted.
    if (!merger.find(code) && book.is_hidden(code)) continue;
    DeviceEntry& e = merger.get(code);
    ++e.connectCount;
    // The start times are compared instead of relying on record order, and the duration always
    // belongs to the same session. Starts 500, 900 and 700 leave lastTime 900 and connectCount 3.
    if (h.started > e.lastTime) {
      e.lastTime = h.started;
      e.lastDuration = h.duration;
    }
    takePeerName(e, h.peer);
  }

  for (const TrustStore::Entry& host : trust.snapshot_hosts()) {
    std::string code;
    if (!normalize_device_code(host.key, &code)) continue;
    DeviceEntry* e = merger.find(code);
    // Trust only marks devices already listed; a trusted host with neither a book entry nor a
    // counted session is not added.
    if (!e) continue;
    e->trusted = true;
    takePeerName(*e, host.name);
  }

  DeviceList list = merger.take();
  std::stable_sort(list.begin(), list.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
    if ((a.lastTime > 0) != (b.lastTime > 0)) return a.lastTime > 0;
    return a.lastTime > b.lastTime;
  });
  checkPeerNames(list, {});
  return list;
}

void checkPeerNames(DeviceList& list, const std::vector<std::wstring>& outside) {
  // A copy is needed because the loop empties the names it withholds. With two peers both named
  // Office, the second still finds the first one's name here, so both are withheld.
  std::vector<std::wstring> names;
  names.reserve(list.size());
  for (const DeviceEntry& e : list) names.push_back(e.name);
  for (size_t i = 0; i < list.size(); ++i) {
    DeviceEntry& e = list[i];
    if (!e.nameFromPeer || e.name.empty()) continue;
    DeviceNameKind kind = device_name_kind(e.name, outside);
    for (size_t j = 0; kind == DeviceNameKind::Ordinary && j < names.size(); ++j) {
      if (j != i && same_name(e.name, names[j])) kind = DeviceNameKind::Duplicate;
    }
    if (kind == DeviceNameKind::Ordinary) continue;
    e.suspectName = std::move(e.name);
    e.name.clear();
    e.nameFromPeer = false;
    // deviceSubtitle and nameWarning compare this number with 1 and 2, so the values of
    // DeviceNameKind must agree with them.
    e.suspectKind = static_cast<int>(kind);
  }
}

}  // namespace kelvaron
