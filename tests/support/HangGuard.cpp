/*
 * Runs a watcher thread that sleeps until the destructor wakes it or the deadline ends the
 * process.
 */
#include "support/HangGuard.h"

#include <windows.h>

#include <chrono>
#include <cstdio>

namespace kvtest {

HangGuard::HangGuard(std::string what, int timeout_ms) {
  watcher_ = std::thread([this, what = std::move(what), timeout_ms] {
    std::unique_lock<std::mutex> lock(mutex_);
    // Testing `done_` under the lock covers spurious wake-ups and a guard destroyed before the
    // wait began.
    if (wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; })) return;
    std::fprintf(stderr, "[  FAILED  ] %s did not return within %d ms: the program hung\n", what.c_str(), timeout_ms);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
  });
}

HangGuard::~HangGuard() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

}  // namespace kvtest
