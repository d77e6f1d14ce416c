// Makes driver calls that block without a time-out visible in the log without
// interrupting them: the caller brackets each blocking call with a guard; a
// watcher thread warns when the call has run for the threshold, again at
// twice that, four times and so on, and once more when it finally returns.
//
// Threads: begin and end from the callers (who serialise their calls: only
// one call is watched at a time); the watcher thread, started by the first
// begin, lives until the watch is destroyed. Nothing is logged under the lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kelvaron {

class StallWatch {
 public:
  // `owner` and every call label are string constants held by pointer.
  StallWatch(const char* owner, int64_t threshold_ms);
  ~StallWatch();  // stops and joins the watcher
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  class Guard {
   public:
    explicit Guard(StallWatch* watch) : watch_(watch) {}
    Guard(Guard&& other) noexcept : watch_(other.watch_) { other.watch_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { finish(); }
    // Ends the watched call now rather than at the end of the scope.
    void finish() {
      if (watch_) watch_->end();
      watch_ = nullptr;
    }

   private:
    StallWatch* watch_;
  };

  // Marks the start of a call; the guard's end marks its return. Throws
  // std::system_error when the watcher thread cannot be started.
  [[nodiscard]] Guard begin(const char* call);
  void end();

 private:
  void run();

  const char* const owner_;
  const int64_t threshold_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread watcher_;     // under mutex_; started by the first begin
  const char* call_ = "";   // the call in progress or made last
  int64_t started_ = 0;     // now_ms when it began
  uint64_t sequence_ = 0;   // calls begun so far
  bool busy_ = false;
  bool stopping_ = false;
};

}  // namespace kelvaron
