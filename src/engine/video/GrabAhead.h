// Grabs the host's next picture on a thread of its own while the frame loop
// encodes the one before, so that a pass costs the longer of the two rather
// than their sum (GDI capture of a 1080p screen under Wine takes as long as
// its VP9 encoding).
//
// Threads: `start` and `wait` are called by one thread, the session worker;
// between them the grab runs on the grab thread, which the destructor joins.
// The grab thread moves onto the desktop of the thread that called `start`
// before each grab, since GDI reads the screen of the calling thread's
// desktop and the capture supervisor moves the worker onto the input desktop.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvaron {

// When the grab for the next pass should begin: `ready_at` is when that pass
// may encode, `grab_ms` what a grab takes; never before `now`.
int64_t grab_ahead_start(int64_t now, int64_t ready_at, int64_t grab_ms);

class GrabAhead {
 public:
  GrabAhead() = default;
  ~GrabAhead();
  GrabAhead(const GrabAhead&) = delete;
  GrabAhead& operator=(const GrabAhead&) = delete;

  // Runs `grab` on the grab thread once now_ms() has reached `at`. Until
  // `wait` returns, the caller touches neither what `grab` writes nor the
  // capture it reads. A grab already running is waited for first.
  void start(std::function<bool()> grab, int64_t at);
  // Moves the start of a grab that has not begun yet to `at` when that is
  // earlier: the caller learnt that the picture is needed sooner than it
  // guessed when it started the grab.
  void no_later_than(int64_t at);
  // Waits for the grab started last and returns its result; false when none
  // was started since the last wait.
  bool wait();
  // The last grab's own time in ms (without its wait for `at`).
  int64_t last_grab_ms() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::function<bool()> grab_;   // under mutex_
  int64_t at_ = 0;               // under mutex_
  DWORD owner_thread_ = 0;       // under mutex_: whose desktop the grab uses
  bool pending_ = false;         // under mutex_: started, not yet waited for
  bool running_ = false;         // under mutex_: the grab thread holds `grab_`
  bool result_ = false;          // under mutex_
  int64_t grab_ms_ = 0;          // under mutex_
  bool quit_ = false;            // under mutex_
  std::thread thread_;           // started by the first `start`
};

}  // namespace kelvaron
