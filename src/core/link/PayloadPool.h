// Received payload buffers kept for the next messages. Under Wine a fresh
// buffer of a few hundred kilobytes costs its page faults (0.4 ms for
// 256 KiB, more than opening the record), so the receive thread opens records
// into buffers the owner handed back with its previous batch (Link::drain).
// Only the TCP receive thread takes from the pool, while batches also carry
// what came over UDP: a buffer not taken within kPoolKeptBatches batches is
// freed, so the pool holds what the receive thread uses, not a session's
// worth of pictures up to its limit.
//
// Threads: any; one mutex of its own, never held while calling out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/base/NativeSync.h"
#include "core/link/Packet.h"

namespace kelvaron {

constexpr uint64_t kPayloadPoolBytes = 16u << 20;  // capacity kept at most
constexpr size_t kPayloadPoolBuffers = 256;
constexpr size_t kPooledMinBytes = 4u << 10;      // smaller buffers cost nothing to make
constexpr size_t kPooledMaxBytes = 4u << 20;      // larger ones are rare: not kept
constexpr uint64_t kPoolKeptBatches = 4;          // batches a buffer waits to be taken

// Buffers asked for within the kept sizes since the pool was made: served
// from the pool, or left to the caller to allocate afresh.
struct PayloadPoolCounts {
  uint64_t reused = 0;
  uint64_t fresh = 0;
};

class PayloadPool {
 public:
  // A buffer with room for `need` bytes (holding stale bytes: the caller
  // resizes and overwrites it), or a new empty one when none fits. A kept
  // buffer is used only when it is not more than twice as large as asked.
  std::vector<uint8_t> take(size_t need);
  // Keeps the payload buffers of `messages` (within the limits above) and
  // empties the vector, keeping its own capacity. A batch with buffers to
  // keep first frees those kept kPoolKeptBatches batches ago and not taken.
  void give(std::vector<Packet>* messages);
  void clear();
  uint64_t bytes() const;
  PayloadPoolCounts counts() const;

 private:
  struct Kept {
    std::vector<uint8_t> buffer;
    uint64_t batch = 0;  // the batch that handed it back
  };

  mutable NativeMutex mutex_;
  std::vector<Kept> buffers_;                  // under mutex_
  uint64_t batches_ = 0;                       // under mutex_: batches that handed buffers back
  uint64_t bytes_ = 0;                         // under mutex_: the sum of their capacities
  PayloadPoolCounts counts_;                   // under mutex_
};

}  // namespace kelvaron
