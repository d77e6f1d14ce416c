#include "core/signal/PollDelay.h"

#include <mutex>

namespace kelvaron {

#if defined(KELVARON_TEST_BUILD)
namespace {
std::mutex g_mutex;
std::function<uint32_t(uint32_t)> g_map;
}  // namespace

void set_poll_delay_for_tests(std::function<uint32_t(uint32_t)> map) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_map = std::move(map);
}
#endif

uint32_t poll_delay_ms(uint32_t requested_ms) {
#if defined(KELVARON_TEST_BUILD)
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_map) return g_map(requested_ms);
#endif
  return requested_ms;
}

}  // namespace kelvaron
