// A test build's map of the delays a component asks for: when a test has set
// one, every requested delay goes through it. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace kelvaron {

class DelayMap {
 public:
  // nullptr restores the identity.
  void set(std::function<uint32_t(uint32_t)> map) {
    std::lock_guard<std::mutex> lock(mutex_);
    map_ = std::move(map);
  }
  uint32_t apply(uint32_t requested_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_ ? map_(requested_ms) : requested_ms;
  }

 private:
  std::mutex mutex_;
  std::function<uint32_t(uint32_t)> map_;  // under mutex_
};

}  // namespace kelvaron
