// How long the Direct3D presents of one attachment take. A device that
// renders in software can pass for a graphics card (Wine reports its own
// adapter for llvmpipe) and then takes 50-300 ms per 1080p picture and
// 10-40 ms per 720p one, where GDI draws the same picture in 1-3 ms. The
// presenter notes each present here and draws with GDI once the median of
// the last few stays above the limit: a single slow present (a texture made,
// a shader compiled) does not count.
//
// Threads: none; the presenter's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvaron {

// Few presents: on a busy machine a software device's presents come seconds
// apart (each starves the rest of the picture's road), so a window of eight
// kept Direct3D for ten seconds and more before GDI took over.
constexpr size_t kSlowPresentWindow = 4;
// A present above this (upload, draw and Present together) leaves no room
// for the rest of a picture's turn at the frame rates a session aims for.
constexpr int64_t kSlowPresentMs = 25;
// Direct3D may cost this much more than GDI would for the same picture: half
// a picture's interval at 60 frames/s. A graphics card stays well inside it
// at any size; a CPU rasteriser's 14 ms at 720p, under the limit above, still
// took most of each picture's turn and held the frame rate down.
constexpr int64_t kSlowPresentExcessMs = 8;
// A still picture is presented again this often until the window is full,
// so that its presents are timed as a moving picture's are.
constexpr int64_t kStillRetimeMs = 100;
// With vsync on, Present itself waits up to a refresh period (30 Hz and up).
constexpr int64_t kVsyncWaitAllowanceMs = 34;

// The limit for presents on a swap chain where drawing the picture with GDI
// takes `gdi_ms` (negative: not known, the fixed limit alone).
int64_t slow_present_limit(int64_t gdi_ms, bool vsync);

class SlowPresentWatch {
 public:
  // Notes one present; true when the last kSlowPresentWindow presents have
  // a median above `limit_ms`.
  bool note(int64_t ms, int64_t limit_ms);
  // The median of the presents noted last (0 before the window is full).
  int64_t median() const;
  void reset() { count_ = 0; }
  // A median can be told: the window holds kSlowPresentWindow presents.
  bool full() const { return count_ == kSlowPresentWindow; }

 private:
  std::array<int64_t, kSlowPresentWindow> recent_{};
  size_t count_ = 0;  // presents noted, up to the window
  size_t next_ = 0;   // where the next one goes
};

}  // namespace kelvaron
