// When each Pong reached the link. The owner's thread may take a Pong from
// the receive queue long after its receive thread read it; a round trip timed
// at that point would count the owner's own delay as network time. The link
// notes the arrival here and the owner asks how long the Pong has waited.
//
// Threads: none; the link calls it under its receive mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace kelvaron {

// More Pongs than this waiting at once means the owner has stopped taking
// them; the oldest arrivals are forgotten.
constexpr size_t kMaxPongArrivals = 32;

class PongArrivals {
 public:
  void note(uint32_t value, int64_t now);
  // How long the Pong with this value has waited since it arrived (0 when
  // its arrival is unknown); the entry is used up.
  int64_t take_age(uint32_t value, int64_t now);
  void clear() { arrivals_.clear(); }
  size_t size() const { return arrivals_.size(); }

 private:
  struct Arrival {
    uint32_t value;
    int64_t at;
  };
  std::deque<Arrival> arrivals_;
};

}  // namespace kelvaron
