// The host's defence against repeated failed connection attempts: growing waits
// per key (a source address, a fingerprint, or one key for every relayed
// attempt), a window of recent failures of all keys that the host engine
// compares with its limit, the list of recently admitted peers and a bounded
// map from a key to the label shown for it.
//
// Threads: AttemptThrottle and RecentPeers take no lock; their owner calls them
// from one thread at a time. PeerLabels is shared between the handshake
// workers and the serving thread and guards its list with its own mutex.
// All times are now_ms() values passed in by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvaron {

struct AttemptThrottleConfig {
  uint32_t free_failures = 0;   // failures of one key that cost nothing
  uint32_t base_delay_ms = 0;   // the first wait
  uint32_t max_delay_ms = 0;    // no wait is longer
  uint32_t idle_forget_ms = 0;  // an unblocked entry quiet for longer is dropped
  uint32_t window_limit = 0;    // the owner compares window_count() with this
  uint32_t window_ms = 0;       // failures older than this leave the window
  uint64_t max_keys = 0;        // the most entries kept
};

// The host's two instances.
constexpr AttemptThrottleConfig kPerSourceThrottle{4, 5000, 600000, 3600000, 12, 600000, 1024};
constexpr AttemptThrottleConfig kRelayedThrottle{20, 5000, 600000, 3600000, 12, 600000, 8};

// Doublings of the base delay stop here, so the product fits in 64 bits.
constexpr uint32_t kMaxDelayDoublings = 20;

class AttemptThrottle {
 public:
  explicit AttemptThrottle(const AttemptThrottleConfig& config) : config_(config) {}

  const AttemptThrottleConfig& config() const { return config_; }

  // Milliseconds until the key may try again; 0 when it may now.
  uint32_t wait_left(const std::string& key, int64_t now) const;
  // Counts one failure of the key.
  void note_failure(const std::string& key, int64_t now);
  // note_failure, and the failure enters the window.
  void fail(const std::string& key, int64_t now);
  // Clears the key after a successful attempt.
  void forget(const std::string& key);
  // Ages the window and the entries.
  void prune(int64_t now);

  // The keys whose wait runs beyond `now`.
  std::vector<std::string> locked_keys(int64_t now) const;
  // Empties the window of recent failures (the entries stay).
  void clear_window() { window_.clear(); }

  size_t window_count() const { return window_.size(); }
  size_t key_count() const { return entries_.size(); }
  bool has_key(const std::string& key) const { return entries_.count(key) != 0; }

 private:
  struct Entry {
    uint32_t failures = 0;
    int64_t next_allowed_ms = 0;  // 0: never blocked
    int64_t last_failure_ms = 0;
  };
  void evict_one(int64_t now);

  AttemptThrottleConfig config_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<int64_t> window_;  // failure times, oldest first
};

constexpr size_t kMaxRecentPeers = 64;

class RecentPeers {
 public:
  // Moves the text to the end (most recent), keeping at most 64 distinct texts.
  void remember(const std::string& text);
  bool contains(const std::string& text) const;
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;  // most recent last
};

constexpr size_t kMaxPeerLabels = 256;

class PeerLabels {
 public:
  void remember(const std::string& key, const std::string& label);
  // The label of the key when one is known and not empty, else `fallback`.
  std::string label_of(const std::string& key, const std::string& fallback) const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> items_;  // most recent last
};

}  // namespace kelvaron
