// The delays of the server pollers' one-shot timers (the first check after
// start, the next check after each answer). Outside test builds a delay is
// used as given; tests map the long delays to short ones and record what
// was asked for, on the same real UiTimers. Any thread.
#pragma once

#include <cstdint>
#include <functional>

namespace kelvaron {

uint32_t poll_delay_ms(uint32_t requested_ms);

#if defined(KELVARON_TEST_BUILD)
// nullptr restores the identity.
void set_poll_delay_for_tests(std::function<uint32_t(uint32_t requested_ms)> map);
#endif

}  // namespace kelvaron
