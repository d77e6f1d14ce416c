/*
 * Decides what may wait on a link and what is merged, dropped or refused when too much does.
 * Outgoing control messages are refused at the caps, outgoing media make room by type, and
 * received messages push out queued video before they are refused. Input is never refused: pointer
 * moves merge, and an overfull queue is trimmed so that the final key and button states survive.
 * The byte and type counters are kept by hand, so each path that adds or removes a message has to
 * adjust them as well.
 */
#include "core/link/LinkQueues.h"

#include <algorithm>
#include <cstring>

namespace kelvaron {

namespace {

constexpr size_t kPointerBytes = 16;
constexpr uint8_t kCursorImageBit = 0x02;

// Reads through memcpy because the offset may be unaligned. Nothing is checked here: the caller
// must know that the payload reaches at + 4.
uint32_t get_u32(const std::vector<uint8_t>& p, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, p.data() + at, 4);
  return v;
}
float get_f32(const std::vector<uint8_t>& p, size_t at) {
  float v = 0;
  std::memcpy(&v, p.data() + at, 4);
  return v;
}
void put_f32(std::vector<uint8_t>& p, size_t at, float v) { std::memcpy(p.data() + at, &v, 4); }

// The size test covers every pointer field read below: two floats at 0 and 4, buttons at 8 and
// wheel at 12, ending at byte 16.
bool is_pointer(const Packet& m) { return is_type(m, PacketType::Pointer) && m.payload.size() >= kPointerBytes; }
uint32_t pointer_buttons(const Packet& m) { return get_u32(m.payload, 8); }
uint32_t pointer_wheel(const Packet& m) { return get_u32(m.payload, 12); }

// A pointer message that may merge with a neighbour: wheel 0 and sub 0.
bool is_plain_move(const Packet& m) { return is_pointer(m) && m.sub == 0 && pointer_wheel(m) == 0; }

bool cursor_has_image(const Packet& m) { return (m.sub & 0xFF & kCursorImageBit) != 0; }

}  // namespace

bool is_type(const Packet& m, PacketType type) { return m.type == static_cast<uint32_t>(type); }

bool is_media_type(uint32_t type) {
  return type == static_cast<uint32_t>(PacketType::Video) || type == static_cast<uint32_t>(PacketType::Audio) ||
         type == static_cast<uint32_t>(PacketType::Cursor);
}

bool is_input_type(uint32_t type) {
  return type == static_cast<uint32_t>(PacketType::Pointer) || type == static_cast<uint32_t>(PacketType::Key) ||
         type == static_cast<uint32_t>(PacketType::TypeText);
}

bool is_control_kind(const Packet& m, uint32_t kind) {
  return is_type(m, PacketType::Control) && m.payload.size() >= 8 && get_u32(m.payload, 0) == kind;
}

bool is_key_up(const Packet& m) {
  return is_type(m, PacketType::Key) && m.payload.size() >= 8 && get_u32(m.payload, 4) == 0;
}

bool merge_pointer(Packet& last, const Packet& next) {
  if (!is_plain_move(last) || !is_plain_move(next)) return false;
  if (pointer_buttons(last) != pointer_buttons(next)) return false;
  if ((last.a & kPointerRelative) != (next.a & kPointerRelative)) return false;
  if (next.a & kPointerRelative) {
    // Relative moves are distances, so (3, -1) followed by (2, 4) becomes (5, 3). Keeping only the
    // later one would lose motion.
    put_f32(last.payload, 0, get_f32(last.payload, 0) + get_f32(next.payload, 0));
    put_f32(last.payload, 4, get_f32(last.payload, 4) + get_f32(next.payload, 4));
  } else {
    last = next;
  }
  return true;
}

// ---- ControlQueue ----

ControlQueue::Placed ControlQueue::push(Packet&& message) {
  // Taken before any move, which may leave the payload empty.
  const uint64_t length = message.payload.size();
  if (is_control_kind(message, kControlPong)) {
    if (pong_) {
      // The waiting Pong answers the newer Ping instead: the peer measures its
      // round trip from the latest value, and a Ping flood costs no memory.
      bytes_ = bytes_ - pong_->payload.size() + length;
      *pong_ = std::move(message);
      return Placed::Merged;
    }
  } else if (is_plain_move(message)) {
    Packet* last = !files_.empty() ? &files_.back() : (!urgent_.empty() ? &urgent_.back() : nullptr);
    if (last && merge_pointer(*last, message)) return Placed::Merged;
  }
  // A total of exactly kMaxControlBytes still fits. Full is returned before the message is moved
  // from, so the caller still has it whole.
  if (size() >= kMaxControlMessages || bytes_ + length > kMaxControlBytes) return Placed::Full;
  bytes_ += length;
  if (is_control_kind(message, kControlPong)) {
    pong_ = std::move(message);
  } else if (is_type(message, PacketType::File)) {
    files_.push_back(std::move(message));
  } else {
    urgent_.push_back(std::move(message));
  }
  return Placed::Queued;
}

bool ControlQueue::pop(Packet* out) {
  if (pong_) {
    *out = std::move(*pong_);
    pong_.reset();
  } else if (!urgent_.empty()) {
    *out = std::move(urgent_.front());
    urgent_.pop_front();
  } else if (!files_.empty()) {
    *out = std::move(files_.front());
    files_.pop_front();
  } else {
    return false;
  }
  // The size comes from *out because the queued message has been moved from and removed by now.
  bytes_ -= out->payload.size();
  return true;
}

void ControlQueue::clear() {
  pong_.reset();
  urgent_.clear();
  files_.clear();
  bytes_ = 0;
}

// ---- MediaQueue ----

size_t MediaQueue::video_count() const {
  return static_cast<size_t>(
      std::count_if(items_.begin(), items_.end(), [](const Packet& m) { return is_type(m, PacketType::Video); }));
}

bool MediaQueue::push(Packet&& message) {
  if (is_type(message, PacketType::Video)) {
    if (video_count() > kMaxQueuedVideo) return false;
    items_.push_back(std::move(message));
    return true;
  }
  if (is_type(message, PacketType::Cursor)) {
    // A cursor message without an image replaces only another without one, in its place in the
    // list. A waiting image stays, since this message doesn't carry it. One with an image clears
    // out every waiting cursor message, so at most one of each sort waits.
    if (!cursor_has_image(message)) {
      for (Packet& m : items_) {
        if (is_type(m, PacketType::Cursor) && !cursor_has_image(m)) {
          m = std::move(message);
          return true;
        }
      }
    } else {
      items_.erase(std::remove_if(items_.begin(), items_.end(),
                                  [](const Packet& m) { return is_type(m, PacketType::Cursor); }),
                   items_.end());
    }
  } else if (is_type(message, PacketType::Audio)) {
    auto audio_count = [&] {
      return std::count_if(items_.begin(), items_.end(), [](const Packet& m) { return is_type(m, PacketType::Audio); });
    };
    // Runs before the new audio joins: with nine waiting, the oldest goes and the new one becomes
    // the ninth.
    while (static_cast<size_t>(audio_count()) > kMaxQueuedAudio) {
      items_.erase(std::find_if(items_.begin(), items_.end(),
                                [](const Packet& m) { return is_type(m, PacketType::Audio); }));
    }
  }
  // Audio and cursor overtake queued video.
  auto first_video =
      std::find_if(items_.begin(), items_.end(), [](const Packet& m) { return is_type(m, PacketType::Video); });
  // With A1, V1, V2 waiting, a new A2 gives A1, A2, V1, V2. Without video the iterator is the end,
  // and the message is simply appended.
  items_.insert(first_video, std::move(message));
  return true;
}

bool MediaQueue::pop_audio(Packet* out) {
  auto it = std::find_if(items_.begin(), items_.end(), [](const Packet& m) { return is_type(m, PacketType::Audio); });
  if (it == items_.end()) return false;
  *out = std::move(*it);
  items_.erase(it);
  return true;
}

bool MediaQueue::pop_front(Packet* out) {
  if (items_.empty()) return false;
  *out = std::move(items_.front());
  items_.erase(items_.begin());
  return true;
}

// ---- ReceiveQueue ----

bool ReceiveQueue::remove_oldest(uint32_t type) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Packet& m) { return m.type == type; });
  if (it == items_.end()) return false;
  // The counters are adjusted while the iterator is still valid; erase invalidates it.
  bytes_ -= it->payload.size();
  if (is_type(*it, PacketType::Video)) --video_;
  if (is_type(*it, PacketType::Audio)) --audio_;
  items_.erase(it);
  return true;
}

bool ReceiveQueue::push(Packet&& message, int* videos_dropped) {
  const uint32_t video = static_cast<uint32_t>(PacketType::Video);
  const uint32_t audio = static_cast<uint32_t>(PacketType::Audio);
  int dropped = 0;
  if (message.type == video) {
    while (video_ > kMaxReceivedVideo && remove_oldest(video)) ++dropped;
  } else if (message.type == audio) {
    while (audio_ > kMaxReceivedAudio) remove_oldest(audio);
  }
  const uint64_t length = message.payload.size();
  // Only video is given up for the shared caps, oldest first. Once none is left, the message is
  // refused without being moved from, so the caller can offer it again.
  while ((bytes_ + length > kMaxReceiveBytes || items_.size() >= kMaxReceiveMessages) && video_ > 0 &&
         remove_oldest(video)) {
    ++dropped;
  }
  // Added to the caller's count rather than set, and before the refusal below, so videos dropped
  // for a message that still didn't fit are counted too.
  if (videos_dropped) *videos_dropped += dropped;
  if (bytes_ + length > kMaxReceiveBytes || items_.size() >= kMaxReceiveMessages) return false;
  if (message.type == video) ++video_;
  if (message.type == audio) ++audio_;
  bytes_ += length;
  items_.push_back(std::move(message));
  return true;
}

size_t ReceiveQueue::take(std::vector<Packet>* out) {
  if (!out) return 0;
  const size_t n = items_.size();
  // The caller's old vector becomes the queue's storage, so its capacity is reused after the
  // clear.
  out->swap(items_);
  items_.clear();
  bytes_ = 0;
  video_ = audio_ = 0;
  return n;
}

void ReceiveQueue::clear() {
  items_.clear();
  bytes_ = 0;
  video_ = audio_ = 0;
}

// ---- input queue ----

void queue_input(std::vector<Packet>& queue, Packet&& message) {
  if (!queue.empty() && merge_pointer(queue.back(), message)) return;
  queue.push_back(std::move(message));
  trim_input(queue, kMaxInputMessages, kInputTrimTarget);
}

void trim_input(std::vector<Packet>& queue, size_t cap, size_t target) {
  const size_t n = queue.size();
  if (n <= cap) return;
  // At the usual limits, 4097 messages give an excess of 1025. Taking the smaller of target and
  // cap keeps the subtraction from wrapping when target is above cap.
  size_t excess = n - std::min(target, cap);
  std::vector<uint8_t> drop(n, 0);

  // 1. Pointer moves whose button state a later pointer message repeats: only
  //    a position is lost, never a press or a release.
  std::vector<uint8_t> movable(n, 0);
  bool have_later = false;
  uint32_t later_buttons = 0;
  size_t last_pointer = n;
  // Walks backwards so the next pointer message's buttons are known. For buttons 0, 1, 1, 0
  // without wheel, only the second message is movable: the last of each run with equal buttons
  // always stays, so no change of state vanishes in this pass.
  for (size_t i = n; i-- > 0;) {
    if (!is_pointer(queue[i])) continue;
    if (last_pointer == n) last_pointer = i;
    const uint32_t buttons = pointer_buttons(queue[i]);
    if (have_later && pointer_wheel(queue[i]) == 0 && buttons == later_buttons) movable[i] = 1;
    have_later = true;
    later_buttons = buttons;
  }
  for (size_t i = 0; i < n && excess; ++i) {
    if (movable[i]) {
      drop[i] = 1;
      --excess;
    }
  }
  // 2. The oldest of the rest, except key-ups and the pointer message that
  //    holds the current button state.
  for (size_t i = 0; i < n && excess; ++i) {
    // Without any pointer message last_pointer is n, which matches no index.
    if (!drop[i] && !is_key_up(queue[i]) && i != last_pointer) {
      drop[i] = 1;
      --excess;
    }
  }
  // 3. Only key-ups are left to give: one of two key-ups of the same key with
  //    nothing of that key between them says nothing the later one doesn't.
  if (excess) {
    std::vector<uint8_t> seen(256, 0);
    std::vector<uint8_t> redundant(n, 0);
    for (size_t i = n; i-- > 0;) {
      if (drop[i] || !is_key_up(queue[i])) continue;
      const uint32_t vk = get_u32(queue[i].payload, 0);
      // The range test comes first, so seen is never indexed out of bounds. For key-ups of 65, 66,
      // 65 the backward walk keeps the last two and marks the first.
      if (vk == 0 || vk > 255 || seen[vk]) {
        redundant[i] = 1;
      } else {
        seen[vk] = 1;
      }
    }
    // At most 255 key-ups and one pointer message can outlast this pass, so a target below that
    // may not be reached.
    for (size_t i = 0; i < n && excess; ++i) {
      if (redundant[i]) {
        drop[i] = 1;
        --excess;
      }
    }
  }
  // Closes the gaps in one pass and in order; kept never passes i, so no message is overwritten
  // before it has been moved.
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!drop[i]) {
      if (kept != i) queue[kept] = std::move(queue[i]);
      ++kept;
    }
  }
  queue.resize(kept);
}

}  // namespace kelvaron
