// A thread that stands in for an engine's link thread: it is in the
// multithreaded COM apartment, runs a pass function every few milliseconds
// (draining links, handing messages to the feature objects) and runs the
// calls the test hands it, one at a time, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kvtest {

class EngineLoop {
 public:
  EngineLoop();
  ~EngineLoop();  // stops and joins the thread
  EngineLoop(const EngineLoop&) = delete;
  EngineLoop& operator=(const EngineLoop&) = delete;

  // Runs `fn` on the loop thread and waits for it.
  void call(const std::function<void()>& fn);
  // Replaces the function run on every pass (empty: none).
  void set_pass(std::function<void()> pass);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> calls_;
  std::function<void()> pass_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kvtest
