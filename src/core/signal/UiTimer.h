// One-shot timers whose callbacks run on the UI thread.
//
// One process-wide timer thread, started at the first UiTimer::start, counts
// the delays of every timer and posts each firing through post_to_ui. A start
// yields at most one call; periodic work starts its timer again from the
// callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kelvaron {

class UiTimer {
 public:
  struct State;  // shared with the timer thread's pending firings (weakly)

  UiTimer();
  ~UiTimer();  // stops the timer
  UiTimer(const UiTimer&) = delete;
  UiTimer& operator=(const UiTimer&) = delete;

  // Any thread. Arms the timer to call `callback` (which must have a target)
  // on the UI thread after `delay_ms`; an armed timer is re-armed and its
  // earlier callback dropped.
  void start(uint32_t delay_ms, std::function<void()> callback);

  // Any thread. Disarms the timer; a firing already on its way calls nothing.
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// The delay a start actually counts: the requested one outside test builds.
uint32_t ui_timer_delay_ms(uint32_t requested_ms);

#if defined(KELVARON_TEST_BUILD)
// Maps every later start's delay (nullptr restores the identity), so a test
// runs a long delay as a short one on the same real timer and records what
// was asked for. Any thread.
void set_ui_timer_delay_for_tests(std::function<uint32_t(uint32_t requested_ms)> map);
#endif

}  // namespace kelvaron
