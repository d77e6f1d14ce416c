// The receive window of UDP media: rebuilds messages from their fragments,
// repairs one lost fragment per message from the parity, asks for what is
// still missing, gives up on messages that stay incomplete, hands Audio and
// Cursor out as soon as they are whole and everything else in message order,
// and keeps the loss figures the engines show.
//
// Threads: touched only by the link's UDP thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/link/MediaFragments.h"
#include "core/link/Packet.h"

namespace kelvaron {

constexpr size_t kReassemblyWindow = 256;        // messages
constexpr uint32_t kReassemblyJump = 4096;       // a jump beyond this restarts the window
constexpr size_t kLossWindow = 64;               // messages in the loss figure
// What the window may hold in fragments, parity and assembled messages waiting
// for their turn. 256 slots of 4000 fragments could otherwise make a peer pin
// more than a gigabyte; a real stream needs a few megabytes.
constexpr size_t kReassemblyByteBudget = 64u << 20;

class Reassembly {
 public:
  Reassembly() = default;

  // Takes one fragment plaintext, then runs tick().
  void on_fragment(const uint8_t* data, size_t length, std::vector<Packet>* completed,
                   std::vector<ResendRequest>* requests, int64_t now);
  // Time-outs and resend requests, then release of what may leave.
  void tick(std::vector<Packet>* completed, std::vector<ResendRequest>* requests, int64_t now);
  void reset();

  void set_rtt_ms(uint32_t rtt) { rtt_ms_ = rtt; }

  uint32_t loss_permille() const { return loss_permille_; }
  int32_t abandoned_total() const { return abandoned_total_; }
  int32_t repaired_total() const { return repaired_total_; }
  // The link collects these after each step and zeroes them.
  int32_t take_lost_since() { return take(lost_since_); }
  int32_t take_repaired_since() { return take(repaired_since_); }
  int32_t take_video_losses_since() { return take(video_losses_since_); }

  // For tests and the figures: what the window holds now.
  size_t slots() const { return window_.size(); }
  uint32_t base() const { return base_; }
  uint32_t top() const { return top_; }
  bool started() const { return started_; }
  size_t held_bytes() const { return held_bytes_; }
  uint16_t last_video_frame() const { return last_video_frame_; }

 private:
  struct Slot {
    uint32_t number = 0;
    uint32_t type = 0, a = 0, b = 0, sub = 0;
    uint16_t count = 0;  // 0 while no fragment arrived
    uint16_t frame = 0;
    uint16_t present = 0;  // fragments held, repaired ones included
    uint16_t arrived = 0;  // data fragments that came over the wire
    bool all_missing = false;
    std::vector<std::vector<uint8_t>> fragments;
    std::vector<uint8_t> marks;
    std::vector<uint8_t> parity;
    uint32_t total_length = 0;
    bool has_parity = false, complete = false, abandoned = false, handed_out = false, counted = false;
    int32_t requests = 0;
    int64_t last_request_ms = 0;
    int64_t last_arrival_ms = 0;
    int64_t first_arrival_trace = 0;  // the picture trace's clock, while it is on
    size_t held = 0;  // bytes charged to the budget: fragments and parity, then the message
    Packet message;
  };

  static int32_t take(int32_t& counter) {
    const int32_t v = counter;
    counter = 0;
    return v;
  }
  void restart_at(uint32_t number);
  void make_room_for(uint32_t number, std::vector<Packet>* completed);
  void skip_empty(uint32_t count);
  bool fits_budget(size_t bytes, uint32_t number, std::vector<Packet>* completed);
  void assemble(Slot& slot);
  void repair(Slot& slot);
  void abandon(Slot& slot, bool newest);
  void free_buffers(Slot& slot);
  void count_loss(Slot& slot);
  void add_loss(uint32_t expected, uint32_t missing);
  void hand_out(Slot& slot, std::vector<Packet>* completed);
  void release(std::vector<Packet>* completed);

  std::deque<Slot> window_;  // front = oldest
  uint32_t base_ = 0;        // number of the last slot removed from the front
  uint32_t top_ = 0;         // highest number with a slot
  bool started_ = false;
  uint32_t rtt_ms_ = 0;
  size_t held_bytes_ = 0;

  struct LossEntry {
    uint32_t expected = 0;
    uint32_t missing = 0;
  };
  LossEntry loss_[kLossWindow];
  size_t loss_next_ = 0;
  size_t loss_fill_ = 0;
  uint64_t loss_expected_sum_ = 0;
  uint64_t loss_missing_sum_ = 0;
  uint32_t loss_permille_ = 0;

  int32_t abandoned_total_ = 0, lost_since_ = 0;
  int32_t repaired_total_ = 0, repaired_since_ = 0;
  uint16_t last_video_frame_ = 0;
  int32_t video_losses_since_ = 0;
};

}  // namespace kelvaron
