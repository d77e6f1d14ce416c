/*
 * Keeps a ring of the latest present times and tells when their median passes a limit derived from
 * GDI's time.
 */
#include "media/present/SlowPresentWatch.h"

#include <algorithm>

namespace kelvaron {

int64_t slow_present_limit(int64_t gdi_ms, bool vsync) {
  // A gdi_ms of 3 gives 11, and 20 gives 25, the smaller of 25 and 28.
  const int64_t limit = gdi_ms < 0 ? kSlowPresentMs : std::min(kSlowPresentMs, gdi_ms + kSlowPresentExcessMs);
  return limit + (vsync ? kVsyncWaitAllowanceMs : 0);
}

bool SlowPresentWatch::note(int64_t ms, int64_t limit_ms) {
  recent_[next_] = std::max<int64_t>(0, ms);
  next_ = (next_ + 1) % kSlowPresentWindow;
  if (count_ < kSlowPresentWindow) ++count_;
  return count_ == kSlowPresentWindow && median() > limit_ms;
}

int64_t SlowPresentWatch::median() const {
  if (count_ < kSlowPresentWindow) return 0;
  std::array<int64_t, kSlowPresentWindow> sorted = recent_;
  // Sorts a copy, because recent_ must keep its ring order.
  std::sort(sorted.begin(), sorted.end());
  // The lower middle: more than half of the window must be slow.
  return sorted[(kSlowPresentWindow - 1) / 2];
}

}  // namespace kelvaron
