// The reliable, ordered byte stream a link runs over its UDP path once control
// traffic leaves a relayed TCP connection: segments ("KVS1") counted by
// sequence number, cumulative and selective acknowledgements, timestamps for
// the round-trip time, loss after three later segments were acknowledged or on
// time-out, and a congestion window with slow start, congestion avoidance and
// halving on loss.
//
// StreamState is plain state with the clock passed in: it neither locks nor
// touches a socket. The link holds one under its stream mutex and seals and
// sends the segments that pump() produces outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/link/Packet.h"

namespace kelvaron {

constexpr uint32_t kStreamMagic = 0x3153564B;  // "KVS1" as a little-endian u32
constexpr size_t kStreamHeaderBytes = 36;
constexpr size_t kStreamSegmentData = 1100;  // data bytes per segment at most
constexpr uint32_t kStreamSlots = 1024;      // receive slots, and segments in flight at most
constexpr size_t kStreamSackBits = 64;
constexpr size_t kStreamBurst = 64;          // segments produced per pump at most
constexpr double kStreamInitialCwnd = 16.0;
constexpr double kStreamInitialSsthresh = 2048.0;
constexpr double kStreamMaxCwnd = 2048.0;
constexpr double kStreamMinCwnd = 4.0;
constexpr int64_t kStreamDelayedAckMs = 10;
constexpr uint32_t kStreamAckEvery = 32;     // in-order segments acknowledged at once within a burst
constexpr int32_t kStreamMaxBackoff = 64;
constexpr uint32_t kStreamRtoNoSampleMs = 500;
constexpr uint32_t kStreamRtoMinMs = 150;
constexpr uint32_t kStreamRtoMaxMs = 4000;
constexpr uint32_t kStreamMaxRttSampleMs = 60000;

constexpr uint16_t kSegmentData = 1;  // flag bit 0: data present
constexpr uint16_t kSegmentPush = 2;  // flag bit 1: the sender's queue is empty after this one

// One segment's header, decoded.
struct StreamSegmentHeader {
  uint16_t flags = 0;
  uint16_t length = 0;  // data bytes
  uint32_t seq = 0;     // of the data; without data, the sender's next sequence number
  uint32_t timestamp = 0;
  uint32_t echo = 0;
  uint32_t ack = 0;     // the next sequence number the sender expects
  uint64_t sack = 0;    // bit j: segment ack + 1 + j is held
  uint32_t window = 0;  // free receive slots
  const uint8_t* data = nullptr;  // into the parsed buffer
};

// A valid segment: at least 36 bytes, "KVS1", data length = length - 36 and at
// most 1100, flag bit 0 set exactly when there is data.
bool parse_stream_segment(const uint8_t* data, size_t length, StreamSegmentHeader* out);

// Wrapping comparisons of 32-bit sequence numbers.
inline bool seq_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool seq_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// One data segment in flight.
struct StreamSegment {
  std::vector<uint8_t> data;
  int64_t sent_ms = 0;  // when it was last sent
  uint64_t index = 0;   // transmission index, from the sender's running count
  int32_t sends = 0;
  bool sacked = false;
  bool lost = false;
};

class StreamState {
 public:
  StreamState() = default;

  // Sender: queues bytes (one serialised message, usually).
  void append(std::vector<uint8_t> bytes);
  // Queues bytes ahead of every queued message that has not started leaving
  // yet (a message already partly cut into segments keeps its place, and
  // earlier urgent bytes keep theirs), so that a farewell does not wait behind
  // megabytes of queued file data. Returns the stream offset just past them.
  uint64_t append_urgent(std::vector<uint8_t> bytes);
  // Whether every byte before stream offset `offset` has been acknowledged.
  bool acked_through(uint64_t offset) const { return acked_bytes_ >= offset; }

  // Produces the segments to send now (their plaintexts), at most 64.
  void pump(int64_t now, std::vector<std::vector<uint8_t>>* out);
  // The socket refused one of the segments pump() produced (its plaintext),
  // so it never left: data goes out again with the next pump, and a bare
  // acknowledgement is owed again. Nothing was lost on the path, so neither
  // the window nor the time-out changes; a lone segment (a Ping's answer
  // with nothing behind it) would otherwise wait for the time-out.
  void refused(const std::vector<uint8_t>& segment);
  // Processes the acknowledgement fields of a received segment.
  void on_ack(const StreamSegmentHeader& segment, int64_t now);
  // Takes the data of a received segment. In-order data is acknowledged when
  // the burst it came in ends (end_burst), after 32 segments within a burst,
  // or 10 ms after the first unacknowledged one; a pushed, out-of-order or
  // duplicate segment at once.
  void on_data(const StreamSegmentHeader& segment, int64_t now);
  // The receiver read every segment that had arrived: what came in since the
  // last acknowledgement is acknowledged by the next pump().
  void end_burst();
  // Moves up to `max` in-order received bytes to the end of `out`; returns how
  // many moved. Asks for an acknowledgement when this reopened a window that
  // the peer last saw nearly closed.
  size_t read(std::vector<uint8_t>* out, size_t max);

  // Retransmission time-out in ms, with the current back-off.
  uint32_t retransmit_timeout() const;

  // Bytes queued or in flight.
  uint64_t backlog() const { return queued_bytes_ + inflight_bytes_; }
  uint64_t queued_bytes() const { return queued_bytes_; }
  uint64_t inflight_bytes() const { return inflight_bytes_; }
  size_t unread_bytes() const { return received_.size() - static_cast<size_t>(received_read_); }

  // Figures and state, for the link's log line and for tests.
  uint32_t snd_una() const { return snd_una_; }
  uint32_t snd_nxt() const { return snd_nxt_; }
  uint32_t rcv_nxt() const { return rcv_nxt_; }
  uint32_t outstanding() const { return outstanding_; }
  size_t in_flight() const { return inflight_.size(); }
  double cwnd() const { return cwnd_; }
  double ssthresh() const { return ssthresh_; }
  bool in_recovery() const { return in_recovery_; }
  uint32_t recovery_end() const { return recovery_end_; }
  int64_t rto_deadline() const { return rto_deadline_; }
  int32_t backoff() const { return backoff_; }
  bool has_rtt() const { return has_rtt_; }
  double srtt() const { return srtt_; }
  double rttvar() const { return rttvar_; }
  uint64_t retransmits() const { return retransmits_; }
  uint64_t timeouts() const { return timeouts_; }
  uint64_t refusals() const { return refusals_; }
  uint32_t out_of_order() const { return out_of_order_; }
  uint32_t last_window() const { return last_window_; }
  bool ack_pending() const { return ack_now_; }
  int64_t delayed_ack_deadline() const { return delayed_ack_deadline_; }
  // Whether segment `seq` is in flight and marked lost / selectively acknowledged.
  bool segment_lost(uint32_t seq) const;
  bool segment_sacked(uint32_t seq) const;

 private:
  const StreamSegment* flight_at(uint32_t seq) const;
  StreamSegment* flight_at(uint32_t seq);
  void newly_acked(StreamSegment& f, uint32_t* n);
  void detect_loss();
  uint32_t slots_in_use() const;
  uint32_t free_window() const;
  void make_segment(int64_t now, uint32_t seq, const std::vector<uint8_t>* data, bool push,
                    std::vector<std::vector<uint8_t>>* out);
  void take_queued(std::vector<uint8_t>* out);
  void compact_received();

  uint32_t snd_una_ = 0;
  uint32_t snd_nxt_ = 0;
  std::deque<StreamSegment> inflight_;  // segment snd_una + i at position i
  struct Queued {
    std::vector<uint8_t> bytes;
    bool urgent = false;
  };
  std::deque<Queued> send_buffer_;
  uint64_t send_offset_ = 0;     // read offset into the front vector
  uint64_t queued_bytes_ = 0;
  uint64_t cut_bytes_ = 0;       // stream bytes cut into segments so far
  uint64_t acked_bytes_ = 0;     // stream bytes cumulatively acknowledged so far
  uint64_t inflight_bytes_ = 0;
  uint32_t outstanding_ = 0;     // in flight, neither selectively acknowledged nor lost
  uint32_t peer_window_end_ = kStreamSlots;
  uint64_t transmissions_ = 0;
  uint64_t highest_acked_index_ = 0;
  double cwnd_ = kStreamInitialCwnd;
  double ssthresh_ = kStreamInitialSsthresh;
  bool in_recovery_ = false;
  uint32_t recovery_end_ = 0;
  int64_t rto_deadline_ = 0;
  int32_t backoff_ = 1;
  bool has_rtt_ = false;
  double srtt_ = 0;
  double rttvar_ = 0;
  uint64_t retransmits_ = 0;
  uint64_t timeouts_ = 0;
  uint64_t refusals_ = 0;

  uint32_t rcv_nxt_ = 0;
  std::vector<std::vector<uint8_t>> slots_;  // made on first use
  std::vector<uint8_t> marks_;
  uint32_t out_of_order_ = 0;
  std::vector<uint8_t> received_;  // in-order bytes
  uint64_t received_read_ = 0;
  uint32_t echo_ = 0;
  uint32_t unacked_received_ = 0;
  bool ack_now_ = false;
  int64_t delayed_ack_deadline_ = 0;
  uint32_t last_window_ = kStreamSlots;
};

// Turns the in-order bytes of a stream back into session messages: the
// assembly buffer of the receiving link. Resumable: feed() whatever arrived,
// then next() until it answers NeedMore.
class StreamMessageReader {
 public:
  enum class Result { Message, NeedMore, Violation };

  // Appends stream bytes.
  void feed(const uint8_t* data, size_t length);
  std::vector<uint8_t>* buffer() { return &buffer_; }  // for StreamState::read
  // The next whole message. Violation: a bad magic or length, or a message
  // that does not parse or fails packet_valid; `*type` then holds the type
  // read from the header (0 when even that was missing). The stream can't be
  // resynchronised after that: the caller ends the link.
  Result next(Packet* out, uint32_t* type);
  // Bytes waiting, not yet a whole message.
  size_t pending() const { return buffer_.size() - static_cast<size_t>(read_); }
  bool has_whole_message() const;
  void clear();

 private:
  void compact();
  std::vector<uint8_t> buffer_;
  uint64_t read_ = 0;
};

}  // namespace kelvaron
