// The clock of the controller session engines: the now_ms time every engine
// timer compares with, and the pauses of the attempt loop (after a drop and
// between reconnect attempts), which end early when the engine stops.
//
// Process-wide, any thread. Tests replace it to run the reconnect window, the
// lock-out and the wrong-password tracker's hour without waiting.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvaron {

constexpr int64_t kEnginePauseStepMs = 50;

class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual int64_t now();
  // Sleeps `ms` in steps of kEnginePauseStepMs, returning early once
  // `running` is cleared.
  virtual void pause(int64_t ms, const std::atomic<bool>& running);
};

int64_t engine_now();
void engine_pause(int64_t ms, const std::atomic<bool>& running);

#if defined(KELVARON_TEST_BUILD)
// Replaces the process's engine clock; nullptr restores the real one. The
// clock must outlive every engine thread that may read it.
void set_engine_clock_for_tests(EngineClock* clock);
#endif

}  // namespace kelvaron
