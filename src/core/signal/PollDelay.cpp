/*
 * Returns each requested poll delay unchanged, except in test builds, where one process-wide
 * DelayMap may replace it.
 */
#include "core/signal/PollDelay.h"

#include "core/signal/DelayMap.h"

namespace kelvaron {

#if defined(KELVARON_TEST_BUILD)
namespace {
DelayMap g_map;
}  // namespace

void set_poll_delay_for_tests(std::function<uint32_t(uint32_t)> map) { g_map.set(std::move(map)); }
#endif

uint32_t poll_delay_ms(uint32_t requested_ms) {
#if defined(KELVARON_TEST_BUILD)
  return g_map.apply(requested_ms);
#else
  return requested_ms;
#endif
}

}  // namespace kelvaron
