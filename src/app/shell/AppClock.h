// The clock of the application's windows and panes: every now_ms and wall_ms
// read of src/app goes through app_now_ms and app_wall_ms, so that a test can
// run click guards, reminders and expiry times without waiting.
//
// Any thread.
#pragma once

#include <cstdint>

namespace kelvaron {

class AppClock {
 public:
  virtual ~AppClock() = default;
  virtual int64_t now();   // now_ms: monotonic, arbitrary origin
  virtual int64_t wall();  // wall_ms: since 1970-01-01 00:00 UTC
};

int64_t app_now_ms();
int64_t app_wall_ms();

#if defined(KELVARON_TEST_BUILD)
// Replaces the application's clock; nullptr restores the real one. The clock
// must outlive every read that may use it.
void set_app_clock_for_tests(AppClock* clock);
#endif

}  // namespace kelvaron
