// What the sending link keeps of the media it sent over UDP, so that it can
// send fragments again when the receiver asks.
//
// Threads: the send thread appends and the UDP thread serves requests; both
// under the history's own mutex. Fragments are sealed outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/link/MediaFragments.h"

namespace kelvaron {

constexpr size_t kMaxHistoryMessages = 512;
constexpr uint64_t kMaxHistoryBytes = 6291456;  // 6 MiB
// Each fragment is sent again at most this often for one message, and never
// twice within kResendSpacingMs: receivers ask again at most every 8 ms, so a
// repeat sooner than that is a duplicate request, not a second loss.
constexpr uint8_t kMaxResendsPerFragment = 3;
constexpr int64_t kResendSpacingMs = 5;
// One request is served with at most this many fragments, those sent again
// least often first, so that a request for "everything" of a large message
// moves through it over several requests instead of bursting thousands of
// datagrams at once.
constexpr size_t kMaxResendsPerRequest = 512;

// Where a datagram came from or goes to.
struct UdpAddress {
  std::string host;
  uint16_t port = 0;
  bool operator==(const UdpAddress&) const = default;
};

class SendHistory {
 public:
  // Keeps a sent message's fragment plaintexts, dropping the oldest entries
  // beyond 512 messages or 6 MiB.
  void add(uint32_t number, std::vector<std::vector<uint8_t>> fragments);

  // The fragment plaintexts to seal and send again for a request. Nothing
  // when the request did not come from the peer's address, when the message
  // is no longer held, or when its fragments have used up their resends.
  // An index listed twice counts once; an empty list means every fragment.
  std::vector<std::vector<uint8_t>> take_resend(const ResendRequest& request, const UdpAddress& source,
                                                 const UdpAddress& peer, int64_t now);

  void clear();
  size_t size() const;
  uint64_t bytes() const;

 private:
  struct Entry {
    uint32_t number = 0;
    uint64_t bytes = 0;
    std::vector<std::vector<uint8_t>> fragments;
    std::vector<uint8_t> resends;          // per fragment
    std::vector<int64_t> last_resend_ms;   // per fragment, 0 before the first
  };

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // newest at the back
  uint64_t bytes_ = 0;
};

}  // namespace kelvaron
