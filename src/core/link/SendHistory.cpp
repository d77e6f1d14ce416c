/*
 * Keeps recently sent messages as fragments so that a ResendRequest can be answered. add() appends
 * and evicts the oldest beyond the limits on count and bytes; take_resend() returns copies, so an
 * entry can serve further requests, and records each resend per fragment. One mutex guards the
 * entries and their byte sum.
 */
#include "core/link/SendHistory.h"

#include <algorithm>

namespace kelvaron {

void SendHistory::add(uint32_t number, std::vector<std::vector<uint8_t>> fragments) {
  Entry entry;
  entry.number = number;
  for (const auto& f : fragments) entry.bytes += f.size();
  entry.resends.assign(fragments.size(), 0);
  entry.last_resend_ms.assign(fragments.size(), 0);
  entry.fragments = std::move(fragments);
  std::lock_guard<std::mutex> lock(mutex_);
  bytes_ += entry.bytes;
  entries_.push_back(std::move(entry));
  // A message that alone exceeds kMaxHistoryBytes is evicted at once too, leaving the history
  // empty.
  while (!entries_.empty() && (entries_.size() > kMaxHistoryMessages || bytes_ > kMaxHistoryBytes)) {
    bytes_ -= entries_.front().bytes;
    entries_.pop_front();
  }
}

std::vector<std::vector<uint8_t>> SendHistory::take_resend(const ResendRequest& request, const UdpAddress& source,
                                                            const UdpAddress& peer, int64_t now) {
  std::vector<std::vector<uint8_t>> out;
  // Requests travel sealed, but the fragments go to the peer's address: a
  // request relayed or replayed from anywhere else is not served.
  if (peer.host.empty() || peer.port == 0 || !(source == peer)) return out;

  std::lock_guard<std::mutex> lock(mutex_);
  // Searched from the newest, so if a number occurs twice the later message answers.
  auto it = std::find_if(entries_.rbegin(), entries_.rend(), [&](const Entry& e) { return e.number == request.number; });
  if (it == entries_.rend()) return out;
  Entry& entry = *it;
  const size_t held = entry.fragments.size();

  std::vector<uint8_t> wanted(held, 0);
  if (request.indices.empty()) {
    std::fill(wanted.begin(), wanted.end(), 1);
  } else {
    for (uint16_t index : request.indices) {
      if (index < held) wanted[index] = 1;
    }
  }
  std::vector<uint16_t> chosen;
  for (size_t i = 0; i < held; ++i) {
    if (!wanted[i] || entry.resends[i] >= kMaxResendsPerFragment) continue;
    // The spacing applies from the second resend on; the first is served at once.
    if (entry.resends[i] > 0 && now - entry.last_resend_ms[i] < kResendSpacingMs) continue;
    chosen.push_back(static_cast<uint16_t>(i));
  }
  // Fragments resent least often win when the request limit cuts the list. With 2, 0 and 1 earlier
  // resends and a limit of two, fragments 1 and 2 are chosen.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](uint16_t x, uint16_t y) { return entry.resends[x] < entry.resends[y]; });
  if (chosen.size() > kMaxResendsPerRequest) chosen.resize(kMaxResendsPerRequest);
  std::sort(chosen.begin(), chosen.end());  // sent in index order
  for (uint16_t i : chosen) {
    ++entry.resends[i];
    entry.last_resend_ms[i] = now;
    out.push_back(entry.fragments[i]);
  }
  return out;
}

void SendHistory::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  bytes_ = 0;
}

size_t SendHistory::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

uint64_t SendHistory::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

}  // namespace kelvaron
