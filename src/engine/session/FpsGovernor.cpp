/*
 * Sorts each period into behind, good or neither and moves the cap on streaks of the first two.
 */
#include "engine/session/FpsGovernor.h"

#include <algorithm>

namespace kelvaron {

namespace {
constexpr uint32_t kMinCap = 10;
constexpr uint32_t kLiftAt = 120;
constexpr int kBehindToCap = 2;
constexpr int kGoodToRaise = 10;
}  // namespace

void FpsGovernor::judge(uint32_t frames, uint32_t dropped, uint64_t busy_permille) {
  if (busy_permille >= 750 || (dropped >= 3 && uint64_t{dropped} * 4 >= frames)) {
    good_turns = 0;
    if (++behind_turns >= kBehindToCap) {
      // At 60 frames shown the cap becomes 54; an existing lower cap stays.
      const uint32_t target = std::max(kMinCap, frames * 9 / 10);
      if (cap == 0 || cap > target) cap = target;
      behind_turns = 0;
    }
  } else if (busy_permille < 500 && dropped == 0) {
    behind_turns = 0;
    if (++good_turns >= kGoodToRaise && cap != 0) {
      // From 54 the cap climbs to 67, 83 and 103; the next step, 128, lifts it.
      cap += cap / 4;
      if (cap >= kLiftAt) cap = 0;
      good_turns = 0;
    }
  } else {
    behind_turns = 0;
    good_turns = 0;
  }
}

}  // namespace kelvaron
