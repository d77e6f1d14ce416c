// The interface's record of the peers this device serves or is connected to:
// an ordered list of at most 200 entries. Belongs to the UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

constexpr size_t kMaxServedPeers = 200;
constexpr uint64_t kMaxServedPeerId = 0x3FFFFFFFFFFFFFFFull;
constexpr uint64_t kAppendedPeerIdBase = 0x4000000000000001ull;

struct ServedPeer {
  uint64_t id = 0;
  uint32_t kind = 0;    // 0..3 from upsert, 4 and 5 from append
  uint8_t status = 0;
  std::wstring name;
  std::wstring detail;
  uint64_t first = 0;
  uint64_t last = 0;
  int32_t key = 0;
  std::wstring label;
};

class ServedPeers {
 public:
  // Adds or updates the entry with this id and key; false when the id is out
  // of range or nothing changed.
  bool upsert(uint64_t id, bool b, uint8_t c, const std::wstring& name, const std::wstring& detail, uint64_t first,
              uint64_t last, int state, int32_t key, const std::wstring& label);
  void append(uint8_t a, const std::wstring& name, const std::wstring& detail, uint64_t time, int32_t key,
              const std::wstring& label);
  // Drops entries beyond the limit: the oldest with a status other than 0
  // first, else the oldest.
  void trim();
  // The still active entries of session key `key` fail; true when one did.
  bool fail_active(int32_t key);
  // A finished session's entries: key `key` becomes `to` with the label, and
  // the active ones fail.
  void retire(int32_t key, int32_t to, const std::wstring& label);
  // Empty, with the id counter back at its start.
  void clear();

  const std::vector<ServedPeer>& entries() const { return entries_; }

 private:
  std::vector<ServedPeer> entries_;
  uint64_t counter_ = 0;
};

// Whether the host panel shows a row of `kind` with the counts a and b.
bool served_kind_test(uint32_t kind, uint64_t a, uint64_t b);

}  // namespace kelvaron
