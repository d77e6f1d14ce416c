/*
 * Runs queued calls and a repeated pass function on one thread, with the mutex guarding only the
 * queue and the stop flag. pass_ needs no lock because set_pass() changes it through call().
 */
#include "support/EngineLoop.h"

#include <windows.h>
#include <objbase.h>

#include <chrono>
#include <future>

namespace kvtest {

EngineLoop::EngineLoop() : thread_([this] { run(); }) {}

EngineLoop::~EngineLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void EngineLoop::call(const std::function<void()>& fn) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Capturing by reference works because call() blocks until the function has run. Calling it
    // from the loop thread itself would wait forever.
    calls_.push_back([&] {
      fn();
      done.set_value();
    });
  }
  wake_.notify_all();
  finished.wait();
}

void EngineLoop::set_pass(std::function<void()> pass) {
  call([&] { pass_ = std::move(pass); });
}

void EngineLoop::run() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  for (;;) {
    std::deque<std::function<void()>> calls;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(2), [&] { return stop_ || !calls_.empty(); });
      if (stop_) break;
      calls.swap(calls_);
    }
    for (auto& fn : calls) fn();
    if (pass_) pass_();
  }
  // Frees whatever the pass captured while COM is still initialised.
  pass_ = nullptr;
  CoUninitialize();
}

}  // namespace kvtest
