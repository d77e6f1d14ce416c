/*
 * A caller's begin records the call and wakes the watcher, which sleeps until the call is overdue,
 * warns and doubles its wait until end clears the busy flag. All of this state is shared under one
 * mutex, and the sequence number tells the watcher when a new call has replaced the one it was
 * timing.
 */
#include "core/base/StallWatch.h"

#include <chrono>

#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

StallWatch::StallWatch(const char* owner, int64_t threshold_ms) : owner_(owner), threshold_(threshold_ms) {}

StallWatch::~StallWatch() {
  std::thread watcher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    watcher = std::move(watcher_);
  }
  wake_.notify_all();
  // Joined without the lock, which run needs to see stopping_ and leave its loop.
  if (watcher.joinable()) watcher.join();  // on the watcher itself: std::system_error (deadlock)
}

StallWatch::Guard StallWatch::begin(const char* call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call_ = call ? call : "";
    started_ = now_ms();
    ++sequence_;
    busy_ = true;
    if (!watcher_.joinable()) watcher_ = std::thread(&StallWatch::run, this);
  }
  // Also when the watcher sleeps toward a later deadline of the previous call.
  wake_.notify_one();
  return Guard(this);
}

void StallWatch::end() {
  const char* call = nullptr;
  int64_t elapsed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second end for the same call does nothing.
    if (!busy_) return;
    busy_ = false;
    call = call_;
    elapsed = now_ms() - started_;
  }
  if (elapsed >= threshold_)
    LOG_WARN("%s: %s came back after %lld ms", owner_, call, static_cast<long long>(elapsed));
}

void StallWatch::run() {
  uint64_t seen = 0;
  int64_t interval = threshold_;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!busy_) {
      wake_.wait(lock);
      continue;
    }
    if (sequence_ != seen) {
      // A new call starts with the threshold again.
      seen = sequence_;
      interval = threshold_;
    }
    // Counted from the start of the call, not from the last warning: a threshold of 100 warns at
    // about 100, 200 and 400 ms.
    const int64_t deadline = started_ + interval;
    const int64_t now = now_ms();
    if (now < deadline) {
      wake_.wait_for(lock, std::chrono::milliseconds(deadline - now));
      continue;
    }
    // Copied before unlocking, since a new begin may replace the label while the warning is
    // written.
    const char* call = call_;
    const int64_t so_far = now - started_;
    lock.unlock();
    LOG_WARN("%s: stuck in %s for %lld ms so far (the driver is not answering)", owner_, call,
             static_cast<long long>(so_far));
    lock.lock();
    interval *= 2;
  }
}

}  // namespace kelvaron
