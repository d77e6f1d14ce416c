/*
 * Passes chunks from write() through queue_ to run(), which carries them out with the mutex
 * released and then updates their tag's state. The mutex guards the queue, the tag states and the
 * spare buffers. work_ wakes the worker; done_ wakes a write() waiting for room or a settle()
 * waiting for its tag.
 */
#include "core/base/HashedWriter.h"

#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/base/Log.h"
#include "core/base/WorkerThread.h"

namespace kelvaron {

HashedWriter::~HashedWriter() {
  {
    std::lock_guard<NativeMutex> lock(mutex_);
    // Set under the mutex, so the worker cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  work_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool HashedWriter::carry_out(const Chunk& chunk) {
  const uint8_t* data = chunk.bytes.data();
  const size_t n = chunk.bytes.size();
  // WriteFile may take fewer bytes than asked, so the loop goes on from what was written; a null
  // file skips it.
  for (size_t written = 0; chunk.file && written < n;) {
    DWORD wrote = 0;
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(n - written, 1u << 30));
    if (!WriteFile(chunk.file, data + written, piece, &wrote, nullptr) || wrote == 0) {
      LOG_WARN("received data: a write failed (%lu)", GetLastError());
      return false;
    }
    written += wrote;
  }
  // The hashes are fed after the whole chunk is written, so a failed write leaves them without its
  // bytes.
  for (void* hash : {chunk.hash, chunk.second_hash}) {
    if (hash && !BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<uint8_t*>(data), static_cast<ULONG>(n), 0))) {
      LOG_WARN("received data: hashing failed");
      return false;
    }
  }
  return true;
}

bool HashedWriter::start() {
  if (worker_.joinable()) return true;
  // A refused thread is not tried again, which keeps all chunks on the direct path.
  if (no_worker_) return false;
  no_worker_ = !start_worker_thread(&worker_, [this] { run(); }, "received data");
  return !no_worker_;
}

bool HashedWriter::write(uint32_t tag, HANDLE file, void* hash, void* second_hash, const uint8_t* data, size_t n) {
  if (tag >= kHashedWriterTags) return false;
  std::unique_lock<NativeMutex> lock(mutex_);
  if (tags_[tag].failed) return false;
  if (!start()) {
    lock.unlock();
    Chunk chunk;
    chunk.file = file;
    chunk.hash = hash;
    chunk.second_hash = second_hash;
    chunk.bytes.assign(data, data + n);
    if (carry_out(chunk)) return true;
    lock.lock();
    tags_[tag].failed = true;
    return false;
  }
  // The chunk being written still counts: one in progress and seven behind it hold back the next.
  done_.wait(lock, [&] { return queue_.size() < kHashedWriterQueue; });
  Chunk chunk;
  chunk.tag = tag;
  chunk.file = file;
  chunk.hash = hash;
  chunk.second_hash = second_hash;
  if (!spare_.empty()) {
    chunk.bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  chunk.bytes.assign(data, data + n);
  queue_.push_back(std::move(chunk));
  // Counted under the same lock as the push, so the worker cannot count down first.
  ++tags_[tag].pending;
  lock.unlock();
  work_.notify_one();
  return true;
}

bool HashedWriter::settle(uint32_t tag) {
  if (tag >= kHashedWriterTags) return false;
  std::unique_lock<NativeMutex> lock(mutex_);
  done_.wait(lock, [&] { return tags_[tag].pending == 0; });
  const bool ok = !tags_[tag].failed;
  tags_[tag].failed = false;
  return ok;
}

bool HashedWriter::failed(uint32_t tag) const {
  if (tag >= kHashedWriterTags) return true;
  std::lock_guard<NativeMutex> lock(mutex_);
  return tags_[tag].failed;
}

void HashedWriter::run() {
  std::unique_lock<NativeMutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    // The chunk stays at the queue's head while it is written, so that the
    // queue's length counts it.
    Chunk& chunk = queue_.front();
    // Chunks of a failed tag are skipped but still counted down below; otherwise settle() would
    // wait forever.
    const bool skip = tags_[chunk.tag].failed;
    // The reference stays valid while unlocked: push_back on a deque moves no elements, and only
    // this thread removes them.
    lock.unlock();
    const bool ok = skip || carry_out(chunk);
    lock.lock();
    TagState& state = tags_[chunk.tag];
    if (!ok) state.failed = true;
    --state.pending;
    if (spare_.size() < kHashedWriterQueue) spare_.push_back(std::move(chunk.bytes));
    queue_.pop_front();
    done_.notify_all();
  }
}

}  // namespace kelvaron
