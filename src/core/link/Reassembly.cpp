/*
 * Keeps a sliding window of slots, one per message number, without gaps: number n sits at index n
 * - base_ - 1, and base_ plus the window's size equals top_. on_fragment() files a fragment in its
 * slot, assembles the message when all its data is there or the parity can supply the last piece,
 * and then runs tick(), which abandons silent slots, writes resend requests and ends in release().
 * Abandoned slots are marked complete as well, so that release() can drop them and the messages
 * behind them can leave. held_bytes_ is the sum of the slots' held, so both change together.
 */
#include "core/link/Reassembly.h"
#include "core/base/ByteOrder.h"
#include "core/base/PictureTrace.h"

#include <algorithm>
#include <cstring>

namespace kelvaron {

namespace {

constexpr int64_t kAbandonMinMs = 250;
constexpr int64_t kNewestWaitMs = 15;
constexpr int64_t kNewestWaitCapMs = 60;
constexpr int64_t kOlderWaitMs = 2;
constexpr int64_t kRequestGapMinMs = 8;
constexpr int64_t kRequestGapMaxMs = 100;

bool is_type(uint32_t type, PacketType t) { return type == static_cast<uint32_t>(t); }

// Message numbers wrap; "newer" is a positive 32-bit difference.
int32_t diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace

// Leaves rtt_ms_ alone, but zeroes even the counters that have not been collected yet.
void Reassembly::reset() {
  window_.clear();
  base_ = top_ = 0;
  started_ = false;
  held_bytes_ = 0;
  for (LossEntry& e : loss_) e = {};
  loss_next_ = loss_fill_ = 0;
  loss_expected_sum_ = loss_missing_sum_ = 0;
  loss_permille_ = 0;
  abandoned_total_ = lost_since_ = 0;
  repaired_total_ = repaired_since_ = 0;
  last_video_frame_ = 0;
  video_losses_since_ = 0;
}

// Sets base_ one below number, so that number gets index 0. This also holds for number 0: base_
// wraps to 0xFFFFFFFF and diff(0, base_) is still 1.
void Reassembly::restart_at(uint32_t number) {
  started_ = true;
  base_ = top_ = number - 1;
}

void Reassembly::on_fragment(const uint8_t* data, size_t length, std::vector<Packet>* completed,
                             std::vector<ResendRequest>* requests, int64_t now) {
  MediaHeader h;
  // A datagram that fails these checks is dropped, but tick() below still runs, so time-outs and
  // requests advance all the same.
  const bool acceptable = read_media_header(data, length, &h) && h.magic == kMediaMagic && h.count >= 1 &&
                          h.count <= kMaxFragmentCount && (h.flags & (kFlagProbe | kFlagAnswer | kFlagResend)) == 0 &&
                          h.length <= length - kMediaHeaderBytes && h.length <= kMaxFragmentLength;
  if (acceptable) {
    const uint32_t n = h.number;
    if (!started_) restart_at(n);
    if (diff(n, base_) > 0) {
      if (diff(n, base_) > static_cast<int32_t>(kReassemblyJump)) {
        // The sender restarted its numbering far away: start over rather
        // than make thousands of slots.
        reset();
        // Added after reset(), which zeroes this counter; before it, the loss would be wiped out.
        video_losses_since_ += 1;
        restart_at(n);
      }
      if (diff(n, top_) > 0) {
        make_room_for(n, completed);
        // Skipped numbers get empty slots too, or the index arithmetic would break. With top_ 10
        // and number 13, slots 11, 12 and 13 are made, and the wait of each starts now.
        while (diff(n, top_) > 0) {
          Slot slot;
          slot.number = top_ + 1;
          slot.last_arrival_ms = now;
          window_.push_back(std::move(slot));
          ++top_;
        }
      }
      // Worked out only here, because make_room_for() may have moved base_. With base_ 10, number
      // 13 is at index 2.
      const int32_t position = diff(n, base_) - 1;
      if (position >= 0 && static_cast<size_t>(position) < window_.size()) {
        // The reference stays valid while fits_budget() drops older slots: pop_front() on a deque
        // leaves the other elements in place, and release() stops at this slot as long as it is
        // incomplete.
        Slot& slot = window_[static_cast<size_t>(position)];
        if (!slot.complete && (slot.count == 0 || slot.count == h.count)) {
          if (slot.count == 0) {
            slot.count = h.count;
            slot.type = h.type;
            slot.frame = h.frame;
            slot.a = h.a;
            slot.b = h.b;
            slot.sub = h.sub;
            slot.fragments.assign(h.count, {});
            slot.marks.assign(h.count, 0);
            if (picture_trace_on()) slot.first_arrival_trace = picture_clock();
          }
          slot.last_arrival_ms = now;
          const uint8_t* body = data + kMediaHeaderBytes;
          // A parity body is the message's total length in 4 bytes, then the XOR bytes. It raises
          // neither present nor arrived, which count data fragments.
          if (h.flags & kFlagParity) {
            if (h.length > 3 && !slot.has_parity && fits_budget(h.length - 4, n, completed)) {
              slot.total_length = get_u32(body);
              slot.parity.assign(body + 4, body + h.length);
              slot.held += slot.parity.size();
              held_bytes_ += slot.parity.size();
              slot.has_parity = true;
            }
          } else if (h.index < slot.count && !slot.marks[h.index] && fits_budget(h.length, n, completed)) {
            slot.fragments[h.index].assign(body, body + h.length);
            slot.marks[h.index] = 1;
            slot.held += h.length;
            held_bytes_ += h.length;
            ++slot.present;
            ++slot.arrived;
          }
          if (slot.present == slot.count) {
            assemble(slot);
          } else if (slot.present + 1 == slot.count && slot.has_parity) {
            repair(slot);
          }
        }
      }
    }
  }
  tick(completed, requests, now);
}

void Reassembly::make_room_for(uint32_t number, std::vector<Packet>* completed) {
  // The window would hold this many slots once `number` has one. Trim before
  // creating slots, so a jump costs at most one pass over the window, however
  // many numbers were skipped.
  const uint32_t ahead = number - top_;
  // Each turn completes the front slot if needed, so release() removes at least one. With 250
  // slots and 10 numbers ahead, 260 exceeds 256 and at least four must go.
  while (!window_.empty() && window_.size() + ahead > kReassemblyWindow) {
    Slot& front = window_.front();
    if (!front.complete) abandon(front, false);
    release(completed);
  }
  // With an empty window and 300 numbers ahead, 44 are skipped and 256 get slots.
  if (window_.empty() && ahead > kReassemblyWindow) skip_empty(ahead - static_cast<uint32_t>(kReassemblyWindow));
}

void Reassembly::skip_empty(uint32_t count) {
  // Messages of which nothing arrived and that left the window at once: each
  // is one abandoned message with loss (1, 1).
  abandoned_total_ += static_cast<int32_t>(count);
  lost_since_ += static_cast<int32_t>(count);
  // The loss ring has kLossWindow entries; further ones would only overwrite these.
  for (uint32_t i = 0; i < count && i < kLossWindow; ++i) add_loss(1, 1);
  base_ += count;
  top_ += count;
}

// Returns false when the message itself is at the front and there is still no room. The caller
// then leaves the fragment unmarked, so it counts as missing and can be requested again.
bool Reassembly::fits_budget(size_t bytes, uint32_t number, std::vector<Packet>* completed) {
  // Oldest messages go first; the message this fragment belongs to is kept.
  while (held_bytes_ + bytes > kReassemblyByteBudget && !window_.empty() && window_.front().number != number) {
    Slot& front = window_.front();
    if (!front.complete) abandon(front, false);
    release(completed);
  }
  return held_bytes_ + bytes <= kReassemblyByteBudget;
}

// Also drops marks, which on_fragment() and tick() index for incomplete slots. A caller must
// therefore set complete right after this.
void Reassembly::free_buffers(Slot& slot) {
  held_bytes_ -= slot.held;
  slot.held = 0;
  slot.fragments.clear();
  slot.fragments.shrink_to_fit();
  slot.marks.clear();
  slot.marks.shrink_to_fit();
  slot.parity.clear();
  slot.parity.shrink_to_fit();
}

void Reassembly::assemble(Slot& slot) {
  size_t total = 0;
  for (const auto& f : slot.fragments) total += f.size();
  Packet& m = slot.message;
  m.magic = kPacketMagic;
  m.type = slot.type;
  m.a = slot.a;
  m.b = slot.b;
  m.sub = slot.sub;
  m.size = static_cast<uint32_t>(total);
  m.payload.resize(total);
  size_t at = 0;
  for (const auto& f : slot.fragments) {
    if (!f.empty()) std::memcpy(m.payload.data() + at, f.data(), f.size());
    at += f.size();
  }
  // The fragments were charged to the budget and are released first; then the assembled message is
  // charged in their place until hand_out().
  free_buffers(slot);
  slot.held = total;
  held_bytes_ += total;
  slot.complete = true;
  // Counts messages that needed a resend request. One restored by parity alone, before any
  // request, is not included.
  if (slot.requests > 0) {
    ++repaired_total_;
    ++repaired_since_;
  }
  if (!slot.counted) count_loss(slot);
}

// XOR of the parity with every fragment held leaves the missing one, shorter fragments counting as
// padded with zeros. arrived is not raised, so the loss figure still shows the fragment as lost.
void Reassembly::repair(Slot& slot) {
  size_t missing = slot.count;
  size_t present_bytes = 0;
  std::vector<uint8_t> result = slot.parity;
  for (size_t i = 0; i < slot.count; ++i) {
    if (!slot.marks[i]) {
      missing = i;
      continue;
    }
    const auto& f = slot.fragments[i];
    present_bytes += f.size();
    if (f.size() > result.size()) result.resize(f.size(), 0);
    for (size_t k = 0; k < f.size(); ++k) result[k] ^= f[k];
  }
  if (missing >= slot.count) return;
  // The padding is cut off by the total length: 2500 bytes in all with 2000 held leaves 500. If
  // the total does not exceed what is held, a full fragment is assumed, limited to the bytes at
  // hand.
  size_t length = present_bytes < slot.total_length ? slot.total_length - present_bytes : kFragmentPayloadBytes;
  length = std::min(length, result.size());
  result.resize(length);
  slot.held += length;
  held_bytes_ += length;
  slot.fragments[missing] = std::move(result);
  slot.marks[missing] = 1;
  ++slot.present;
  assemble(slot);
}

void Reassembly::abandon(Slot& slot, bool newest) {
  ++abandoned_total_;
  ++lost_since_;
  const bool video = is_type(slot.type, PacketType::Video);
  // A lost frame that has a number shows up in release() as a gap once a later frame leaves.
  // Without a number, or with no later message in the window, it is counted here.
  if ((video && slot.frame == 0) || (newest && (video || slot.count == 0))) ++video_losses_since_;
  free_buffers(slot);
  slot.complete = true;
  slot.abandoned = true;
  if (!slot.counted) count_loss(slot);
}

void Reassembly::count_loss(Slot& slot) {
  slot.counted = true;
  if (slot.count == 0) {
    add_loss(1, 1);
    return;
  }
  const uint32_t expected = slot.count;
  // Repaired fragments stay out of arrived: 10 expected with 9 received and 1 repaired counts as 1
  // missing.
  const uint32_t missing = slot.all_missing ? slot.count : static_cast<uint32_t>(slot.count - slot.arrived);
  add_loss(expected, missing);
}

void Reassembly::add_loss(uint32_t expected, uint32_t missing) {
  expected = std::max<uint32_t>(expected, 1);
  missing = std::min(missing, expected);
  // A full ring takes the oldest entry out of the sums before overwriting it. Sums of 200 expected
  // and 5 missing give 25 permille.
  if (loss_fill_ == kLossWindow) {
    loss_expected_sum_ -= loss_[loss_next_].expected;
    loss_missing_sum_ -= loss_[loss_next_].missing;
  } else {
    ++loss_fill_;
  }
  loss_[loss_next_] = {expected, missing};
  loss_expected_sum_ += expected;
  loss_missing_sum_ += missing;
  loss_next_ = (loss_next_ + 1) % kLossWindow;
  loss_permille_ =
      loss_expected_sum_ ? static_cast<uint32_t>(loss_missing_sum_ * 1000 / loss_expected_sum_) : 0;
}

void Reassembly::tick(std::vector<Packet>* completed, std::vector<ResendRequest>* requests, int64_t now) {
  const int64_t rtt = rtt_ms_;
  // At a round trip of 20 ms a slot is abandoned after 250 ms of silence and asked for again after
  // 40 ms; at 100 ms these become 400 ms and 100 ms.
  const int64_t abandon_after = std::max<int64_t>(kAbandonMinMs, 4 * rtt);
  const int64_t request_gap = std::clamp<int64_t>(2 * rtt, kRequestGapMinMs, kRequestGapMaxMs);
  for (Slot& slot : window_) {
    if (slot.complete) continue;
    const int64_t age = now - slot.last_arrival_ms;
    if (age > abandon_after) {
      abandon(slot, &slot == &window_.back());
      continue;
    }
    bool due = false;
    // A slot that has its parity and is still incomplete lacks at least two fragments, which
    // parity cannot restore, so waiting is pointless.
    if (slot.has_parity) {
      due = true;
    } else if (slot.number == top_) {
      // The newest message may still be arriving, so it waits longer: over 15 ms at a round trip
      // of 10 ms, over 40 at 40, over 60 at 200.
      due = rtt < kNewestWaitMs ? age > kNewestWaitMs : age > std::min(rtt, kNewestWaitCapMs);
    } else {
      due = age >= kOlderWaitMs;
    }
    if (!due) continue;
    if (slot.requests > 0 && now - slot.last_request_ms < request_gap) continue;
    // The loss is recorded at the first request, before resent fragments raise arrived and hide
    // it. An empty slot has no count yet, so all_missing makes count_loss() later treat all its
    // fragments as lost.
    if (slot.count == 0) {
      slot.all_missing = true;
    } else if (!slot.counted) {
      count_loss(slot);
    }
    ++slot.requests;
    slot.last_request_ms = now;
    ResendRequest request;
    request.number = slot.number;
    const size_t missing = slot.count - slot.present;
    // With 4 of 10 missing the indices are listed, if kMaxResendIndices allows; with 6 of 10 the
    // list stays empty, which SendHistory reads as a request for the whole message.
    if (slot.count != 0 && missing <= kMaxResendIndices && 2 * missing <= slot.count) {
      for (size_t i = 0; i < slot.count; ++i) {
        if (!slot.marks[i]) request.indices.push_back(static_cast<uint16_t>(i));
      }
    }
    if (requests) requests->push_back(std::move(request));
  }
  release(completed);
}

void Reassembly::hand_out(Slot& slot, std::vector<Packet>* completed) {
  held_bytes_ -= slot.held;
  slot.held = 0;
  // A message handed out early keeps its slot until it reaches the front, so numbering holds and
  // late duplicates are ignored.
  slot.handed_out = true;
  if (slot.first_arrival_trace != 0 && is_type(slot.type, PacketType::Video) && picture_trace_on()) {
    const uint64_t key = picture_key(slot.message.payload.data(), slot.message.payload.size());
    picture_mark(key, PictureStage::Received, slot.first_arrival_trace);
    picture_mark(key, PictureStage::Reassembled, picture_clock());
  }
  if (completed) completed->push_back(std::move(slot.message));
  slot.message = Packet{};
}

void Reassembly::release(std::vector<Packet>* completed) {
  // Sound and the pointer never wait for older messages.
  for (Slot& slot : window_) {
    if (slot.complete && !slot.abandoned && !slot.handed_out &&
        (is_type(slot.type, PacketType::Audio) || is_type(slot.type, PacketType::Cursor))) {
      hand_out(slot, completed);
    }
  }
  while (!window_.empty() && window_.front().complete) {
    Slot& front = window_.front();
    if (!front.abandoned && !front.handed_out) {
      if (is_type(front.type, PacketType::Video) && front.frame != 0) {
        // A gap counts as one loss however many frames it spans. The 16-bit difference lets
        // last_video_frame_ move only forward, across the wrap too: from 65535 to 1 is +2.
        if (last_video_frame_ != 0 && front.frame != next_frame_number(last_video_frame_)) ++video_losses_since_;
        if (last_video_frame_ == 0 || static_cast<int16_t>(front.frame - last_video_frame_) > 0) {
          last_video_frame_ = front.frame;
        }
      }
      hand_out(front, completed);
    }
    window_.pop_front();
    ++base_;
  }
}

}  // namespace kelvaron
