/*
 * Routes engine time and pauses through one process-wide clock: the installed replacement, or a
 * real one created on first use.
 */
#include "engine/session/EngineClock.h"

#include <windows.h>

#include <algorithm>

#include "core/base/Text.h"

namespace kelvaron {

namespace {

EngineClock& real_clock() {
  static EngineClock clock;
  return clock;
}

std::atomic<EngineClock*> current{nullptr};

EngineClock& active() {
  EngineClock* c = current.load();
  return c ? *c : real_clock();
}

}  // namespace

int64_t EngineClock::now() { return now_ms(); }

void EngineClock::pause(int64_t ms, const std::atomic<bool>& running) {
  // A pause of 120 ms sleeps 50, 50 and 20. The flag is read before each step, so clearing it is
  // noticed about one step later.
  while (ms > 0 && running.load()) {
    const int64_t step = std::min(ms, kEnginePauseStepMs);
    Sleep(static_cast<DWORD>(step));
    ms -= step;
  }
}

int64_t engine_now() { return active().now(); }

void engine_pause(int64_t ms, const std::atomic<bool>& running) { active().pause(ms, running); }

#if defined(KELVARON_TEST_BUILD)
void set_engine_clock_for_tests(EngineClock* clock) { current.store(clock); }
#endif

}  // namespace kelvaron
