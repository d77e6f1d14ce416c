// The frame-rate cap the controller asks of the host when decoding and
// presenting cannot keep up: judged once per heads-up period, it falls after
// two behind periods in a row to 90 % of what was shown (never below 10 fps)
// and climbs back by a quarter every ten good periods until it passes 120
// fps and is lifted.
//
// A plain value owned by the session engine's thread.
#pragma once

#include <cstdint>

namespace kelvaron {

struct FpsGovernor {
  uint32_t cap = 0;  // 0: no cap
  int behind_turns = 0;
  int good_turns = 0;

  // One period: pictures presented, pictures lost, and the share of the
  // period (thousandths) spent between a picture's arrival and its
  // presentation, vsync waits excluded.
  void judge(uint32_t frames, uint32_t dropped, uint64_t busy_permille);
  void reset() { *this = FpsGovernor(); }
};

}  // namespace kelvaron
