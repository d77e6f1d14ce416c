// A safety net for a call on the UI thread that must return: while the UI
// thread is stuck in it, no assertion of the test can run, and the program
// would wait for CTest's time-out. Past the deadline the guard prints what
// hung and ends the program with a failing exit code.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kvtest {

class HangGuard {
 public:
  HangGuard(std::string what, int timeout_ms);
  ~HangGuard();  // the guarded call returned: the guard stands down
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // under mutex_
  std::thread watcher_;
};

}  // namespace kvtest
