// The animation clock, the easing curves and the animated-value record that
// widgets embed. A moving value is read afresh at every paint.
#pragma once

namespace ui {

// True while Windows reports client-area animation switched off; the window
// procedure reads it at every window creation and settings change. Every
// toolkit motion then takes 0 ms. Written and read on the UI thread.
extern bool animationsOff;

// Milliseconds from the performance counter. Any thread.
double nowMs();

#ifdef KELVARON_TEST_BUILD
// Test builds only: while set, nowMs() answers the given value.
void setTestClock(double ms);
void clearTestClock();
#endif

enum Easing : int { EaseOut = 0, EaseIn = 1, EaseInOut = 2, Linear = 3 };

// t is clamped to 0..1 first; unknown curves behave as ease-out.
float ease(int easing, float t);

// The nominal duration, or 0 while animations are off.
inline int motionMs(int nominal) { return animationsOff ? 0 : nominal; }

// One value travelling from `from` to `to`. Plain data, UI thread only.
struct Animation {
  float from = 0;
  float to = 0;
  double start = 0;
  int duration = 0;  // ms; 0 or less: already at `to`
  int easing = EaseOut;

  float Value() const;
  // Running: duration > 0 and the time has not run out yet.
  bool Running() const;
  // The widgets' one idiom: when target differs from `to`, start from the
  // current value (a reversal does not jump) and run for the duration. Answers
  // whether anything changed; the caller then starts its animation.
  bool Retarget(float target, int durationMs, int easingCurve);
  // Jump to a value without motion.
  void Set(float value);
};

}  // namespace ui
