/*
 * Makes a key that keeps failing wait longer each time, and keeps two small bounded lists of
 * peers. note_failure ages old data, makes room for a new key and stores the time from which the
 * key may try again; wait_left and locked_keys only read that time. The failure window runs beside
 * the entries and holds bare times, so clearing one leaves the other alone. Both peer lists drop
 * their oldest item when full.
 */
#include "core/link/AttemptThrottle.h"

#include <algorithm>

namespace kelvaron {

uint32_t AttemptThrottle::wait_left(const std::string& key, int64_t now) const {
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.next_allowed_ms <= now) return 0;
  const int64_t left = it->second.next_allowed_ms - now;
  return left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
}

void AttemptThrottle::evict_one(int64_t now) {
  // Prefer an entry that is not blocked; only when every entry is blocked does
  // a blocked one go. Either way the one whose last failure is oldest.
  auto victim = entries_.end();
  bool victim_free = false;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const bool free = now >= it->second.next_allowed_ms;
    if (victim == entries_.end() || (free && !victim_free) ||
        (free == victim_free && it->second.last_failure_ms < victim->second.last_failure_ms)) {
      victim = it;
      victim_free = free;
    }
  }
  if (victim != entries_.end()) entries_.erase(victim);
}

void AttemptThrottle::note_failure(const std::string& key, int64_t now) {
  prune(now);
  // A key that already has an entry needs no room, so only a new key on a table still full after
  // pruning costs another key its history.
  if (entries_.find(key) == entries_.end() && entries_.size() >= config_.max_keys) evict_one(now);
  Entry& e = entries_[key];
  e.failures += 1;
  e.last_failure_ms = now;
  if (e.failures > config_.free_failures) {
    // The test above keeps the subtraction from wrapping. With 4 free failures and a 5000 ms base,
    // the fifth failure gives n = 0 and 5000 ms, the sixth 10000 ms, and the twelfth 640000 ms,
    // cut to 600000.
    const uint32_t n = std::min(e.failures - config_.free_failures - 1, kMaxDelayDoublings);
    // The base is widened before the shift because 5000 << 20 already exceeds 32 bits.
    const uint64_t delay = std::min<uint64_t>(config_.max_delay_ms, uint64_t{config_.base_delay_ms} << n);
    e.next_allowed_ms = now + static_cast<int64_t>(delay);
  }
}

void AttemptThrottle::fail(const std::string& key, int64_t now) {
  note_failure(key, now);
  window_.push_back(now);
}

void AttemptThrottle::forget(const std::string& key) { entries_.erase(key); }

void AttemptThrottle::prune(int64_t now) {
  while (!window_.empty() && now - window_.front() > static_cast<int64_t>(config_.window_ms)) window_.pop_front();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool idle = now - it->second.last_failure_ms > static_cast<int64_t>(config_.idle_forget_ms);
    // An entry that is idle but still blocked stays, since erasing it would end the wait early.
    if (idle && now >= it->second.next_allowed_ms) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> AttemptThrottle::locked_keys(int64_t now) const {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : entries_)
    if (entry.next_allowed_ms > now) keys.push_back(key);
  return keys;
}

void RecentPeers::remember(const std::string& text) {
  if (text.empty()) return;
  // Taking the old copy out first means that a repeat on a full list pushes no other text out.
  items_.erase(std::remove(items_.begin(), items_.end(), text), items_.end());
  if (items_.size() >= kMaxRecentPeers) items_.erase(items_.begin());
  items_.push_back(text);
}

bool RecentPeers::contains(const std::string& text) const {
  return std::find(items_.begin(), items_.end(), text) != items_.end();
}

void PeerLabels::remember(const std::string& key, const std::string& label) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& item) { return item.first == key; }),
               items_.end());
  if (items_.size() >= kMaxPeerLabels) items_.erase(items_.begin());
  items_.emplace_back(key, label);
}

std::string PeerLabels::label_of(const std::string& key, const std::string& fallback) const {
  if (key.empty()) return fallback;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& item : items_) {
    // A key stored with an empty label is found here but still yields the fallback.
    if (item.first == key) return item.second.empty() ? fallback : item.second;
  }
  return fallback;
}

size_t PeerLabels::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

}  // namespace kelvaron
