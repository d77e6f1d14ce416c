#include "core/link/PayloadPool.h"

#include <utility>

namespace kelvaron {

std::vector<uint8_t> PayloadPool::take(size_t need) {
  if (need < kPooledMinBytes || need > kPooledMaxBytes) return {};
  std::lock_guard<NativeMutex> lock(mutex_);
  // Newest first: its pages were touched last.
  for (size_t i = buffers_.size(); i-- > 0;) {
    const size_t capacity = buffers_[i].capacity();
    if (capacity < need || capacity / 2 > need) continue;
    std::vector<uint8_t> out = std::move(buffers_[i]);
    buffers_[i] = std::move(buffers_.back());
    buffers_.pop_back();
    bytes_ -= capacity;
    ++counts_.reused;
    return out;
  }
  ++counts_.fresh;
  return {};
}

void PayloadPool::give(std::vector<Packet>* messages) {
  if (!messages) return;
  {
    std::lock_guard<NativeMutex> lock(mutex_);
    for (Packet& m : *messages) {
      const size_t capacity = m.payload.capacity();
      if (capacity < kPooledMinBytes || capacity > kPooledMaxBytes) continue;
      if (buffers_.size() >= kPayloadPoolBuffers || bytes_ + capacity > kPayloadPoolBytes) break;
      // Kept at its size: the next message of the same size resizes it
      // without filling it with zeros first.
      bytes_ += capacity;
      buffers_.push_back(std::move(m.payload));
    }
  }
  // What was not kept is freed here, outside the lock.
  messages->clear();
}

void PayloadPool::clear() {
  std::vector<std::vector<uint8_t>> dropped;
  {
    std::lock_guard<NativeMutex> lock(mutex_);
    dropped.swap(buffers_);
    bytes_ = 0;
  }
}

PayloadPoolCounts PayloadPool::counts() const {
  std::lock_guard<NativeMutex> lock(mutex_);
  return counts_;
}

uint64_t PayloadPool::bytes() const {
  std::lock_guard<NativeMutex> lock(mutex_);
  return bytes_;
}

}  // namespace kelvaron
