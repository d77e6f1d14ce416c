/*
 * Counts wrong passwords per host in one process-wide map and judges from the count and the last
 * time whether a cut handshake fits a lock-out. Noting and clearing change the map; the lock-out
 * test only reads it.
 */
#include "engine/session/WrongPasswords.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "engine/session/EngineClock.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

struct Record {
  int count = 0;
  int64_t last = 0;
};

// A function-local static is built on first use, so callers do not depend on static initialisation
// order.
std::mutex& tracker_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, Record>& tracker() {
  static std::map<std::string, Record> records;
  return records;
}

}  // namespace

void note_wrong_password(const std::string& peer_key) {
  const int64_t now = engine_now();
  std::lock_guard<std::mutex> lock(tracker_mutex());
  auto& records = tracker();
  // The host's own stale record goes too, so its count restarts at 1.
  for (auto it = records.begin(); it != records.end();) {
    it = now - it->second.last > kWrongPasswordMemoryMs ? records.erase(it) : std::next(it);
  }
  Record& r = records[peer_key];
  r.count += 1;
  r.last = now;
}

void clear_wrong_passwords(const std::string& peer_key) {
  std::lock_guard<std::mutex> lock(tracker_mutex());
  tracker().erase(peer_key);
}

bool lockout_suspected(const std::string& peer_key) {
  const int64_t now = engine_now();
  std::lock_guard<std::mutex> lock(tracker_mutex());
  const auto& records = tracker();
  const auto it = records.find(peer_key);
  if (it == records.end()) return false;
  const int n = it->second.count;
  int64_t limit = 0;
  if (n >= kLockoutAfterWrong) {
    // Two wrong passwords past the threshold give exponent 2, four times the first lock-out,
    // before the maximum applies.
    const int exponent = std::min(n - kLockoutAfterWrong, 20);
    limit = std::min<int64_t>(kLockoutFirstMs << exponent, kLockoutMaxMs);
  }
  const int64_t since = now - it->second.last;
  return since >= 0 && since <= limit;
}

}  // namespace kelvaron
