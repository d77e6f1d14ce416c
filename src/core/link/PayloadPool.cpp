#include "core/link/PayloadPool.h"

#include <algorithm>
#include <utility>

namespace kelvaron {

namespace {

bool poolable(size_t capacity) { return capacity >= kPooledMinBytes && capacity <= kPooledMaxBytes; }

}  // namespace

std::vector<uint8_t> PayloadPool::take(size_t need) {
  if (!poolable(need)) return {};
  std::lock_guard<NativeMutex> lock(mutex_);
  // Newest first: its pages were touched last.
  for (size_t i = buffers_.size(); i-- > 0;) {
    const size_t capacity = buffers_[i].buffer.capacity();
    if (capacity < need || capacity / 2 > need) continue;
    std::vector<uint8_t> out = std::move(buffers_[i].buffer);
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
  const bool any = std::any_of(messages->begin(), messages->end(),
                               [](const Packet& m) { return poolable(m.payload.capacity()); });
  std::vector<Kept> stale;
  if (any) {
    std::lock_guard<NativeMutex> lock(mutex_);
    ++batches_;
    // In place and in order (take() looks at the newest first).
    size_t left = 0;
    for (Kept& k : buffers_) {
      if (k.batch + kPoolKeptBatches > batches_) {
        if (&buffers_[left] != &k) buffers_[left] = std::move(k);
        ++left;
      } else {
        bytes_ -= k.buffer.capacity();
        stale.push_back(std::move(k));
      }
    }
    buffers_.resize(left);
    for (Packet& m : *messages) {
      const size_t capacity = m.payload.capacity();
      if (!poolable(capacity)) continue;
      if (buffers_.size() >= kPayloadPoolBuffers || bytes_ + capacity > kPayloadPoolBytes) break;
      // Kept at its size: the next message of the same size resizes it
      // without filling it with zeros first.
      bytes_ += capacity;
      buffers_.push_back(Kept{std::move(m.payload), batches_});
    }
  }
  // What was not kept, and what waited too long, is freed here, outside the lock.
  messages->clear();
}

void PayloadPool::clear() {
  std::vector<Kept> dropped;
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
