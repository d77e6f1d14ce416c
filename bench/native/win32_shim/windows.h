// The few Windows names the benchmarks' time code (tests/fixtures/peer/TimeCode.h)
// uses, for the native programs under bench/native: the performance counter
// is the monotonic clock in 100 ns ticks, as Wine's is.
#pragma once

#include <time.h>

#include <cstdint>

struct RECT {
  long left, top, right, bottom;
};

union LARGE_INTEGER {
  int64_t QuadPart;
};

inline int QueryPerformanceFrequency(LARGE_INTEGER* f) {
  f->QuadPart = 10000000;
  return 1;
}

inline int QueryPerformanceCounter(LARGE_INTEGER* c) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  c->QuadPart = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  return 1;
}
