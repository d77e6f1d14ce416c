// kelvaron::HashedWriter writes received chunks to their files and feeds them
// to their SHA-256 hashes on a thread of its own, in the order they were
// queued, so that the thread that receives them goes back to the link while
// the chunk before is hashed and written: on two cores receiving, hashing
// and writing overlap. At most kHashedWriterQueue chunks wait; a caller whose
// chunks come faster than the hash and the disk take them waits for room.
//
// Chunks are queued under a tag (a receive slot, a print job) below
// kHashedWriterTags. A failed write or hash is remembered for its tag, and
// the tag's later chunks are dropped until settle() reports it. The file and
// hash handles a chunk names stay the caller's: it keeps them open until
// settle() of their tag has returned.
//
// Threads: one owning thread calls everything; the worker touches only the
// chunks queued and the handles they name. Without a worker (the system
// refused the thread) each chunk is written and hashed in write().
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/NativeSync.h"

namespace kelvaron {

constexpr size_t kHashedWriterQueue = 8;
constexpr uint32_t kHashedWriterTags = 8;

class HashedWriter {
 public:
  HashedWriter() = default;
  ~HashedWriter();  // writes what is queued, then ends the worker
  HashedWriter(const HashedWriter&) = delete;
  HashedWriter& operator=(const HashedWriter&) = delete;

  // Queues a copy of `n` bytes for the end of `file` (null: no write) and
  // for up to two hashes (null: none). False when an earlier chunk of the
  // tag failed (nothing is queued then) or the tag is out of range.
  bool write(uint32_t tag, HANDLE file, void* hash, void* second_hash, const uint8_t* data, size_t n);
  // Waits until every chunk of the tag is written and hashed. True when all
  // of them were; the tag starts clean again either way.
  bool settle(uint32_t tag);
  // An earlier chunk of the tag failed; does not wait.
  bool failed(uint32_t tag) const;

 private:
  struct Chunk {
    uint32_t tag = 0;
    HANDLE file = nullptr;
    void* hash = nullptr;
    void* second_hash = nullptr;
    std::vector<uint8_t> bytes;
  };
  struct TagState {
    size_t pending = 0;  // queued or being written
    bool failed = false;
  };

  static bool carry_out(const Chunk& chunk);
  void run();
  bool start();  // under mutex_

  mutable NativeMutex mutex_;
  NativeCondition work_;  // a chunk queued, or stopping
  NativeCondition done_;  // a chunk finished
  std::deque<Chunk> queue_;
  std::array<TagState, kHashedWriterTags> tags_{};
  std::vector<std::vector<uint8_t>> spare_;  // buffers of finished chunks, reused
  bool stopping_ = false;
  bool no_worker_ = false;  // the thread could not be started
  std::thread worker_;
};

}  // namespace kelvaron
