/*
 * Sends each clock read through one atomic pointer, which begins at a static clock forwarding to
 * now_ms and wall_ms, so a replacement reaches whichever thread reads next without a lock.
 */
#include "app/shell/AppClock.h"

#include <atomic>

#include "core/base/Text.h"

namespace kelvaron {

namespace {
AppClock g_real_clock;
std::atomic<AppClock*> g_clock{&g_real_clock};
}  // namespace

int64_t AppClock::now() { return now_ms(); }
int64_t AppClock::wall() { return wall_ms(); }

int64_t app_now_ms() { return g_clock.load(std::memory_order_acquire)->now(); }
int64_t app_wall_ms() { return g_clock.load(std::memory_order_acquire)->wall(); }

#if defined(KELVARON_TEST_BUILD)
void set_app_clock_for_tests(AppClock* clock) {
  g_clock.store(clock ? clock : &g_real_clock, std::memory_order_release);
}
#endif

}  // namespace kelvaron
