/*
 * Holds the bounded queue between threads that call queue_input and the writer that drains it with
 * wait_input; a stop wins over input still queued.
 */
#include "host/term/TermRunner.h"

namespace kelvaron {

bool TermRunner::queue_input(const uint8_t* data, size_t length) {
  if (!data || length == 0) return true;
  {
    std::lock_guard<std::mutex> lock(input_mutex_);
    if (pending_.size() + length > kTermMaxPendingInput) return false;
    pending_.insert(pending_.end(), data, data + length);
  }
  input_cv_.notify_one();
  return true;
}

size_t TermRunner::pending_input() const {
  std::lock_guard<std::mutex> lock(input_mutex_);
  return pending_.size();
}

bool TermRunner::wait_input(std::vector<uint8_t>* out) {
  out->clear();
  std::unique_lock<std::mutex> lock(input_mutex_);
  input_cv_.wait(lock, [this] { return stop_flag_.load() || !pending_.empty(); });
  if (stop_flag_) return false;
  out->swap(pending_);
  return true;
}

void TermRunner::request_stop() {
  {
    std::lock_guard<std::mutex> lock(input_mutex_);
    // Set under the lock so that the writer cannot miss the wake-up between testing its condition
    // and going to sleep.
    stop_flag_ = true;
  }
  input_cv_.notify_all();
}

}  // namespace kelvaron
