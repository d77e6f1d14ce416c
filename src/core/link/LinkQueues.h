// The queue rules of a link, apart from its threads and locks: the two send
// queues (control and media), the receive queue with its caps, and the input
// queue of Pointer, Key and TypeText messages. The link holds one of each and
// calls them under its send or receive mutex.
//
// Threads: none of these lock; their owner does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/link/Packet.h"

namespace kelvaron {

constexpr uint32_t kControlPing = 7;
constexpr uint32_t kControlPong = 8;

constexpr size_t kMaxQueuedVideo = 3;        // a fourth may join, a fifth is refused
constexpr size_t kMaxQueuedAudio = 8;        // older audio gives way beyond this
// Bounds of the control queue. Feature senders pace themselves at a few dozen
// messages, so only a runaway producer reaches these.
constexpr size_t kMaxControlMessages = 4096;
constexpr uint64_t kMaxControlBytes = 256ull << 20;

constexpr size_t kMaxReceivedVideo = 11;     // before a new Video joins
constexpr size_t kMaxReceivedAudio = 10;     // before a new Audio joins
constexpr uint64_t kMaxReceiveBytes = 64ull << 20;
// Many empty messages weigh nothing in bytes; this many wait at most, so a
// peer cannot grow the queue without bound between two drains.
constexpr size_t kMaxReceiveMessages = 65536;

constexpr size_t kMaxInputMessages = 4096;
// Trimming goes down to this, so that a flood pays for one pass per thousand
// messages rather than one per message.
constexpr size_t kInputTrimTarget = 3072;

constexpr uint32_t kPointerRelative = 1;  // bit 0 of a Pointer's `a`

bool is_type(const Packet& m, PacketType type);
bool is_media_type(uint32_t type);  // Video, Audio, Cursor
bool is_input_type(uint32_t type);  // Pointer, Key, TypeText
// A Control message with at least 8 payload bytes of the given kind.
bool is_control_kind(const Packet& m, uint32_t kind);
// A Key message whose "down" word is 0.
bool is_key_up(const Packet& m);

// Merges `next` into `last` when both are plain pointer moves (wheel 0, sub 0,
// same buttons and the same relative bit): relative moves add up, an absolute
// move replaces the earlier one. True when merged.
bool merge_pointer(Packet& last, const Packet& next);

// Every type but Video, Audio and Cursor. Non-file messages go before queued
// file chunks; each part keeps arrival order. At most one Pong waits: a newer
// one takes the place of the waiting one, so Pings can never grow the queue.
class ControlQueue {
 public:
  enum class Placed { Queued, Merged, Full };
  Placed push(Packet&& message);
  bool pop(Packet* out);
  bool empty() const { return size() == 0; }
  size_t size() const { return urgent_.size() + files_.size() + (pong_ ? 1 : 0); }
  uint64_t bytes() const { return bytes_; }
  void clear();

 private:
  std::optional<Packet> pong_;
  std::deque<Packet> urgent_;  // everything but File, arrival order
  std::deque<Packet> files_;   // File messages, arrival order
  uint64_t bytes_ = 0;
};

// Video, Audio and Cursor: a handful at most, kept in one short list.
class MediaQueue {
 public:
  // False (the message is discarded) for a Video while more than 3 wait.
  bool push(Packet&& message);
  // The first Audio anywhere in the queue.
  bool pop_audio(Packet* out);
  bool pop_front(Packet* out);
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  size_t video_count() const;
  void clear() { items_.clear(); }
  const std::vector<Packet>& items() const { return items_; }

 private:
  std::vector<Packet> items_;
};

// Received messages for the owner, in arrival order.
class ReceiveQueue {
 public:
  // False when it does not fit (the caller holds the reader and tries again).
  // Video messages pushed out to make room are counted in *videos_dropped.
  bool push(Packet&& message, int* videos_dropped);
  // Swaps the queue with `out`, discarding what `out` held.
  size_t take(std::vector<Packet>* out);
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  uint64_t bytes() const { return bytes_; }
  void clear();

 private:
  bool remove_oldest(uint32_t type);
  std::vector<Packet> items_;
  uint64_t bytes_ = 0;
  size_t video_ = 0;
  size_t audio_ = 0;
};

// Appends a received Pointer, Key or TypeText, merging pointer moves, then
// trims an overfull queue: pointer moves whose button state a later pointer
// message carries go first, then the oldest other messages, never a key-up
// and never the last pointer message, so no key, modifier or button is left
// down on the host.
void queue_input(std::vector<Packet>& queue, Packet&& message);
// The trimming alone, down to `target` once the queue holds more than `cap`.
void trim_input(std::vector<Packet>& queue, size_t cap, size_t target);

}  // namespace kelvaron
