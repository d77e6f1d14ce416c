/*
 * Runs one grab at a time on a helper thread, started lazily and kept for later grabs. The caller
 * hands over a function and a time, may bring the time forward, and collects the result with wait.
 * One mutex and one condition variable carry the wake-ups in both directions.
 */
#include "engine/video/GrabAhead.h"

#include <algorithm>
#include <chrono>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/audio/MmcssScope.h"

namespace kelvaron {

// With now 100 and ready_at 130, a 12 ms grab starts at 118; a 50 ms grab would have to start at
// 80, so it starts at once.
int64_t grab_ahead_start(int64_t now, int64_t ready_at, int64_t grab_ms) {
  return std::max(now, ready_at - std::max<int64_t>(0, grab_ms));
}

GrabAhead::~GrabAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void GrabAhead::start(std::function<bool()> grab, int64_t at) {
  wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    grab_ = std::move(grab);
    at_ = at;
    owner_thread_ = GetCurrentThreadId();
    // running_ ends with the grab, pending_ only when wait collects the result.
    pending_ = running_ = true;
    result_ = false;
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.notify_all();
}

void GrabAhead::no_later_than(int64_t at) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty grab_ while running_ is set means the grab has already begun and can no longer be
    // moved.
    if (!running_ || !grab_ || at >= at_) return;
    at_ = at;
  }
  changed_.notify_all();
}

bool GrabAhead::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!pending_) return false;
  changed_.wait(lock, [this] { return !running_; });
  pending_ = false;
  return result_;
}

int64_t GrabAhead::last_grab_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return grab_ms_;
}

void GrabAhead::run() {
  // Tuned as the session worker it stands in for.
  MmcssScope tuning(L"Games");
  bool desktop_warned = false;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || (running_ && grab_); });
    if (quit_) {
      // A grab nobody will wait for is not run; a waiter still hears it ended.
      running_ = false;
      grab_ = nullptr;
      changed_.notify_all();
      return;
    }
    // The remaining time is worked out afresh after each wake-up, so an earlier at_ takes effect
    // at once and a spurious wake-up does no harm.
    for (int64_t left = at_ - now_ms(); left > 0 && !quit_; left = at_ - now_ms())
      changed_.wait_for(lock, std::chrono::milliseconds(left));
    if (quit_) continue;
    // Taken out of the shared state so that the grab runs without the lock.
    std::function<bool()> grab = std::move(grab_);
    grab_ = nullptr;
    const DWORD owner = owner_thread_;
    lock.unlock();
    HDESK wanted = GetThreadDesktop(owner);
    // On failure the grab still runs on the old desktop; the warning appears once per thread.
    if (wanted && wanted != GetThreadDesktop(GetCurrentThreadId()) && !SetThreadDesktop(wanted) && !desktop_warned) {
      desktop_warned = true;
      LOG_WARN("video: the grab thread could not follow the session's desktop (%lu)",
               static_cast<unsigned long>(GetLastError()));
    }
    const int64_t began = now_ms();
    const bool ok = grab();
    const int64_t took = now_ms() - began;
    lock.lock();
    result_ = ok;
    grab_ms_ = took;
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace kelvaron
