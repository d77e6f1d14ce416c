#include "core/link/PongArrivals.h"

#include <algorithm>

namespace kelvaron {

void PongArrivals::note(uint32_t value, int64_t now) {
  if (arrivals_.size() >= kMaxPongArrivals) arrivals_.pop_front();
  arrivals_.push_back({value, now});
}

int64_t PongArrivals::take_age(uint32_t value, int64_t now) {
  // The same value twice (a peer echoing one Ping again) is answered oldest
  // first, as the queue delivers them.
  const auto it = std::find_if(arrivals_.begin(), arrivals_.end(), [value](const Arrival& a) { return a.value == value; });
  if (it == arrivals_.end()) return 0;
  const int64_t age = std::max<int64_t>(0, now - it->at);
  arrivals_.erase(it);
  return age;
}

}  // namespace kelvaron
