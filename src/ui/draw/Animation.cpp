/*
 * Supplies the time and the curves from which a value's current position is computed on demand.
 * Nothing ticks here: Retarget records a start time and end points, and Value and Running work out
 * the rest from nowMs whenever they are called.
 */
#include "ui/draw/Animation.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace ui {

bool animationsOff = false;

namespace {

#ifdef KELVARON_TEST_BUILD
std::atomic<bool> g_test_clock_set{false};
std::atomic<double> g_test_clock{0};
#endif

double counter_frequency() {
  static std::once_flag once;
  // Stays 1 if the query fails, so nowMs never divides by zero.
  static double frequency = 1;
  std::call_once(once, [] {
    LARGE_INTEGER f;
    if (QueryPerformanceFrequency(&f) && f.QuadPart > 0) frequency = static_cast<double>(f.QuadPart);
  });
  return frequency;
}

}  // namespace

double nowMs() {
#ifdef KELVARON_TEST_BUILD
  if (g_test_clock_set.load(std::memory_order_acquire)) return g_test_clock.load(std::memory_order_acquire);
#endif
  const double frequency = counter_frequency();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) * 1000.0 / frequency;
}

#ifdef KELVARON_TEST_BUILD
void setTestClock(double ms) {
  g_test_clock.store(ms, std::memory_order_release);
  // Stored after the value, so a thread that sees the flag also sees the time that goes with it.
  g_test_clock_set.store(true, std::memory_order_release);
}
void clearTestClock() { g_test_clock_set.store(false, std::memory_order_release); }
#endif

float ease(int easing, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  switch (easing) {
    case EaseIn: return t * t * t;
    // Both halves meet at 0.5: 4 x 0.125 from the left, 1 - 4 x 0.125 from the right.
    case EaseInOut: {
      if (t < 0.5f) return 4 * t * t * t;
      const float u = 1 - t;
      return 1 - 4 * u * u * u;
    }
    case Linear: return t;
    default: {
      const float u = 1 - t;
      return 1 - u * u * u;
    }
  }
}

float Animation::Value() const {
  if (duration <= 0) return to;
  const double p = (nowMs() - start) / duration;
  if (p >= 1) return to;
  return from + ease(easing, static_cast<float>(p)) * (to - from);
}

bool Animation::Running() const { return duration > 0 && nowMs() - start < duration; }

bool Animation::Retarget(float target, int durationMs, int easingCurve) {
  if (target == to) return false;
  // Must come before the fields below change, as Value reads them. An ease-out from 0 to 1
  // reversed at half time restarts from 1 - 0.125 = 0.875.
  from = Value();
  to = target;
  start = nowMs();
  easing = easingCurve;
  duration = animationsOff ? 0 : durationMs;
  return true;
}

void Animation::Set(float value) {
  from = to = value;
  duration = 0;
}

}  // namespace ui
