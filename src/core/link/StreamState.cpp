/*
 * Turns queued bytes into numbered segments that are resent until acknowledged, and received
 * segments back into an ordered run of bytes. For sending, append fills the queue, pump cuts it
 * into segments and resends lost ones, and on_ack retires them and steers window and time-out. For
 * receiving, on_data orders the data, read hands it out, and the reader at the end splits it into
 * packets. The two directions meet in make_segment, which puts the receiver's position on each
 * outgoing segment, so an acknowledgement owed by on_data or read leaves only with a later pump.
 */
#include "core/link/StreamState.h"
#include "core/base/ByteOrder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelvaron {

namespace {

// The low 32 bits of the clock as a segment timestamp; 0 means "none" on the
// wire, so it is sent as 1.
uint32_t stamp_of(int64_t now) {
  const uint32_t t = static_cast<uint32_t>(static_cast<uint64_t>(now));
  return t == 0 ? 1 : t;
}

constexpr size_t kCompactAfter = 64u << 10;
constexpr uint32_t kReopenedWindowLow = 256;   // a window the peer saw as nearly closed
constexpr uint32_t kReopenedWindowFree = 512;  // free slots that make it worth telling

}  // namespace

// The header is filled only after the checks pass, so a rejected segment leaves *out as it was.
// out->data points into the caller's buffer, which must outlive its use.
bool parse_stream_segment(const uint8_t* data, size_t length, StreamSegmentHeader* out) {
  if (!data || !out || length < kStreamHeaderBytes) return false;
  if (get_u32(data) != kStreamMagic) return false;
  const uint16_t flags = get_u16(data + 4);
  const uint16_t data_length = get_u16(data + 6);
  if (data_length > kStreamSegmentData || data_length != length - kStreamHeaderBytes) return false;
  if (((flags & kSegmentData) != 0) != (data_length > 0)) return false;
  out->flags = flags;
  out->length = data_length;
  out->seq = get_u32(data + 8);
  out->timestamp = get_u32(data + 12);
  out->echo = get_u32(data + 16);
  out->ack = get_u32(data + 20);
  out->sack = get_u64(data + 24);
  out->window = get_u32(data + 32);
  out->data = data + kStreamHeaderBytes;
  return true;
}

// ---- sender ---------------------------------------------------------------

void StreamState::append(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  queued_bytes_ += bytes.size();
  send_buffer_.push_back(Queued{std::move(bytes), false});
}

// The returned offset is meant for acked_through. With a first message of 5000 bytes of which 1100
// are cut, 3900 stay ahead, so 20 urgent bytes end at 1100 + 3900 + 20 = 5020.
uint64_t StreamState::append_urgent(std::vector<uint8_t> bytes) {
  // Before the insertion point: the front vector when it has started leaving,
  // then every urgent vector already queued (farewells keep their order).
  size_t at = 0;
  uint64_t ahead = 0;
  if (!send_buffer_.empty() && send_offset_ > 0) {
    ahead += send_buffer_.front().bytes.size() - send_offset_;
    at = 1;
  }
  while (at < send_buffer_.size() && send_buffer_[at].urgent) {
    ahead += send_buffer_[at].bytes.size() - (at == 0 ? send_offset_ : 0);
    ++at;
  }
  const uint64_t end = cut_bytes_ + ahead + bytes.size();
  if (!bytes.empty()) {
    queued_bytes_ += bytes.size();
    send_buffer_.insert(send_buffer_.begin() + static_cast<std::ptrdiff_t>(at), Queued{std::move(bytes), true});
  }
  return end;
}

const StreamSegment* StreamState::flight_at(uint32_t seq) const {
  // Only sequence numbers in [snd_una, snd_nxt) name a segment in flight; an
  // old or forged number must never index outside the queue.
  if (seq_before(seq, snd_una_) || !seq_before(seq, snd_nxt_)) return nullptr;
  const uint32_t i = seq - snd_una_;
  if (i >= inflight_.size()) return nullptr;
  return &inflight_[i];
}

StreamSegment* StreamState::flight_at(uint32_t seq) {
  return const_cast<StreamSegment*>(static_cast<const StreamState*>(this)->flight_at(seq));
}

bool StreamState::segment_lost(uint32_t seq) const {
  const StreamSegment* f = flight_at(seq);
  return f && f->lost;
}

bool StreamState::segment_sacked(uint32_t seq) const {
  const StreamSegment* f = flight_at(seq);
  return f && f->sacked;
}

// With srtt 100 and rttvar 50 the base is 100 + 200 = 300 ms, and a back-off of 2 makes it 600.
// Clamping before the multiplication gives the back-off at least 150 ms to grow from; the last min
// caps the product at 4000.
uint32_t StreamState::retransmit_timeout() const {
  double base = kStreamRtoNoSampleMs;
  if (has_rtt_) base = srtt_ + std::max(4.0 * rttvar_, 10.0);
  uint64_t t = static_cast<uint64_t>(base);
  t = std::clamp<uint64_t>(t, kStreamRtoMinMs, kStreamRtoMaxMs);
  t *= static_cast<uint64_t>(std::max(1, backoff_));
  return static_cast<uint32_t>(std::min<uint64_t>(t, kStreamRtoMaxMs));
}

// Runs once per segment, whichever way it was acknowledged; callers skip those already sacked. A
// lost segment left outstanding_ when it was marked, so it isn't subtracted again.
void StreamState::newly_acked(StreamSegment& f, uint32_t* n) {
  ++*n;
  highest_acked_index_ = std::max(highest_acked_index_, f.index);
  if (!f.lost && outstanding_ > 0) --outstanding_;
}

void StreamState::refused(const std::vector<uint8_t>& segment) {
  StreamSegmentHeader h;
  if (!parse_stream_segment(segment.data(), segment.size(), &h)) return;
  ++refusals_;
  if (h.length == 0) {
    ack_now_ = true;
    return;
  }
  // Marking the segment lost is enough, since pump resends lost segments before it cuts new data.
  // One already lost must not leave outstanding_ twice.
  StreamSegment* f = flight_at(h.seq);
  if (!f || f->sacked || f->lost) return;
  f->lost = true;
  if (outstanding_ > 0) --outstanding_;
}

void StreamState::on_ack(const StreamSegmentHeader& seg, int64_t now) {
  const uint32_t ack = seg.ack;
  if (seq_after(ack, snd_nxt_)) return;
  // An acknowledgement older than snd_una arrived late or out of order: what
  // it says is already known, and its window and selective bits describe an
  // older state of the peer. Taking them would move the window backwards.
  if (seq_before(ack, snd_una_)) return;

  // The window counts slots from ack: ack 100 with window 24 allows sequence numbers up to 123. A
  // value above 1024 is ignored and the former limit stays.
  if (seg.window <= kStreamSlots) peer_window_end_ = ack + seg.window;

  uint32_t n = 0;
  bool advanced = false;
  while (seq_before(snd_una_, ack) && !inflight_.empty()) {
    StreamSegment& f = inflight_.front();
    if (!f.sacked) newly_acked(f, &n);
    // acked_bytes_ grows only here, not on selective acknowledgement, so acked_through never
    // counts bytes that still have a gap before them.
    inflight_bytes_ -= std::min<uint64_t>(inflight_bytes_, f.data.size());
    acked_bytes_ += f.data.size();
    inflight_.pop_front();
    ++snd_una_;
    advanced = true;
  }

  for (size_t j = 0; j < kStreamSackBits; ++j) {
    if (!(seg.sack & (uint64_t{1} << j))) continue;
    const uint32_t seq = ack + 1 + static_cast<uint32_t>(j);
    if (!seq_before(seq, snd_nxt_)) break;
    StreamSegment* f = flight_at(seq);
    if (!f || f->sacked) continue;
    f->sacked = true;
    // newly_acked must see the old lost flag; clearing it first would take the segment out of
    // outstanding_ twice.
    newly_acked(*f, &n);
    // A segment the peer holds needs no retransmission, lost or not.
    f->lost = false;
  }

  if (n == 0) return;

  if (seg.echo != 0) {
    // Each transmission is stamped anew, so resent segments can give samples too. The unsigned
    // difference survives the wrap of the clock, and an echo slightly ahead of the clock becomes
    // huge and fails the limit.
    const uint32_t r = stamp_of(now) - seg.echo;
    if (r <= kStreamMaxRttSampleMs) {
      const double rd = r;
      if (!has_rtt_) {
        srtt_ = rd;
        rttvar_ = rd / 2;
        has_rtt_ = true;
      } else {
        // rttvar_ goes first because it measures the sample against the old srtt_. From srtt 100
        // and rttvar 50, a sample of 140 gives 47.5 and then 105.
        rttvar_ = 0.75 * rttvar_ + 0.25 * std::fabs(srtt_ - rd);
        srtt_ = 0.875 * srtt_ + 0.125 * rd;
      }
    }
  }

  backoff_ = 1;

  if (in_recovery_ && seq_before(snd_una_, recovery_end_)) {
    // No growth while the losses of this window are being repaired.
  } else {
    in_recovery_ = false;
    // Below ssthresh_ the window grows by one for each acknowledged segment. Above it, a whole
    // window of acknowledgements adds about one: at cwnd 100, ten segments add 0.1.
    if (cwnd_ < ssthresh_) {
      cwnd_ += n;
    } else {
      cwnd_ += n / cwnd_;
    }
    cwnd_ = std::min(cwnd_, kStreamMaxCwnd);
  }

  detect_loss();

  // Only cumulative progress restarts the deadline. Selective acknowledgements alone leave it
  // running, so a missing oldest segment still times out.
  if (inflight_.empty()) {
    rto_deadline_ = 0;
  } else if (advanced) {
    rto_deadline_ = now + retransmit_timeout();
  }
}

void StreamState::detect_loss() {
  bool marked = false;
  for (StreamSegment& f : inflight_) {
    if (f.sacked || f.lost) continue;
    // The index counts transmissions, not sequence numbers, so a resent segment is judged by its
    // latest sending. Once index 13 is acknowledged, index 10 is lost and 11 is not yet.
    if (f.index + 3 <= highest_acked_index_) {
      f.lost = true;
      if (outstanding_ > 0) --outstanding_;
      marked = true;
      continue;
    }
    // First transmissions happen in queue order, so everything behind this segment was sent later
    // still and can't be old enough. A resent segment has a newer index than its neighbours and
    // says nothing about them.
    if (f.sends == 1) break;
  }
  // Losses found during recovery count as the same event and don't halve again. A window of 40
  // drops to 20, one of 6 to the minimum of 4.
  if (marked && !in_recovery_) {
    cwnd_ = ssthresh_ = std::max(kStreamMinCwnd, cwnd_ / 2);
    recovery_end_ = snd_nxt_;
    in_recovery_ = true;
  }
}

// Segments ignore message boundaries: two messages of 700 bytes leave as 1100 and 300. out must
// come in empty, since its whole size is added to cut_bytes_.
void StreamState::take_queued(std::vector<uint8_t>* out) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(queued_bytes_, kStreamSegmentData));
  out->reserve(want);
  while (want > 0 && !send_buffer_.empty()) {
    std::vector<uint8_t>& front = send_buffer_.front().bytes;
    const size_t left = front.size() - static_cast<size_t>(send_offset_);
    const size_t n = std::min(want, left);
    out->insert(out->end(), front.begin() + static_cast<std::ptrdiff_t>(send_offset_),
                front.begin() + static_cast<std::ptrdiff_t>(send_offset_ + n));
    send_offset_ += n;
    want -= n;
    queued_bytes_ -= n;
    if (send_offset_ == front.size()) {
      send_buffer_.pop_front();
      send_offset_ = 0;
    }
  }
  cut_bytes_ += out->size();
}

void StreamState::pump(int64_t now, std::vector<std::vector<uint8_t>>* out) {
  if (!out) return;
  if (rto_deadline_ != 0 && now >= rto_deadline_) {
    if (!inflight_.empty()) {
      for (StreamSegment& f : inflight_) {
        if (f.sacked || f.lost) continue;
        f.lost = true;
        if (outstanding_ > 0) --outstanding_;
      }
      ++timeouts_;
      ssthresh_ = std::max(kStreamMinCwnd, cwnd_ / 2);
      cwnd_ = kStreamMinCwnd;
      in_recovery_ = true;
      recovery_end_ = snd_nxt_;
      backoff_ = std::min(kStreamMaxBackoff, backoff_ * 2);
      rto_deadline_ = now + retransmit_timeout();
    } else {
      rto_deadline_ = 0;
    }
  }

  const uint32_t limit = std::max<uint32_t>(1, static_cast<uint32_t>(cwnd_));
  size_t produced = 0;

  for (size_t i = 0; i < inflight_.size() && outstanding_ < limit && produced < kStreamBurst; ++i) {
    StreamSegment& f = inflight_[i];
    if (!f.lost || f.sacked) continue;
    f.lost = false;
    ++outstanding_;
    ++f.sends;
    f.index = ++transmissions_;
    f.sent_ms = now;
    ++retransmits_;
    make_segment(now, snd_una_ + static_cast<uint32_t>(i), &f.data, false, out);
    ++produced;
  }

  while (queued_bytes_ > 0 && outstanding_ < limit && produced < kStreamBurst) {
    if (snd_nxt_ - snd_una_ >= kStreamSlots) break;
    // With nothing in flight, one segment goes out even past a closed window. The peer owes an
    // acknowledgement for a segment it has no slot for, and that answer carries its current
    // window; without this, a lost window update could stall the stream.
    if (!inflight_.empty() && !seq_before(snd_nxt_, peer_window_end_)) break;
    StreamSegment f;
    take_queued(&f.data);
    f.sends = 1;
    f.index = ++transmissions_;
    f.sent_ms = now;
    inflight_bytes_ += f.data.size();
    ++outstanding_;
    inflight_.push_back(std::move(f));
    make_segment(now, snd_nxt_, &inflight_.back().data, queued_bytes_ == 0, out);
    ++snd_nxt_;
    ++produced;
  }

  // Data segments already carry the acknowledgement, so a bare one leaves only when nothing else
  // did. It names snd_nxt_ without using it up and is not kept for resending.
  if (produced > 0) {
    if (rto_deadline_ == 0) rto_deadline_ = now + retransmit_timeout();
  } else if (ack_now_ || (delayed_ack_deadline_ != 0 && now >= delayed_ack_deadline_)) {
    make_segment(now, snd_nxt_, nullptr, false, out);
  }
}

// ---- receiver -------------------------------------------------------------

uint32_t StreamState::slots_in_use() const {
  const uint64_t unread = unread_bytes();
  // Rounded up: 2500 unread bytes take three slots, so a slow reader shrinks the window offered to
  // the peer.
  const uint64_t in_order = (unread + kStreamSegmentData - 1) / kStreamSegmentData;
  return static_cast<uint32_t>(std::min<uint64_t>(in_order + out_of_order_, 0xFFFFFFFFu));
}

uint32_t StreamState::free_window() const {
  const uint32_t used = slots_in_use();
  return used >= kStreamSlots ? 0 : kStreamSlots - used;
}

// Call this only for segments with data. A bare acknowledgement carries the sender's next number,
// and taking it here could use up the number of the data segment still to come.
void StreamState::on_data(const StreamSegmentHeader& seg, int64_t now) {
  if (slots_.empty()) {
    slots_.resize(kStreamSlots);
    marks_.assign(kStreamSlots, 0);
  }
  echo_ = seg.timestamp;
  const uint32_t s = seg.seq;
  const uint32_t used = slots_in_use();
  const uint32_t slot = s % kStreamSlots;
  // Slots are addressed by sequence number modulo 1024, so staying inside the free window keeps
  // two held segments from sharing one. With 1000 slots in use, rcv_nxt_ to rcv_nxt_ + 23 are
  // accepted.
  if (seq_before(s, rcv_nxt_) || used >= kStreamSlots || s - rcv_nxt_ >= kStreamSlots - used || marks_[slot]) {
    // A duplicate or a segment beyond the window: tell the peer where we are.
    ack_now_ = true;
    return;
  }
  if (s == rcv_nxt_) {
    const bool held = out_of_order_ > 0;
    received_.insert(received_.end(), seg.data, seg.data + seg.length);
    ++rcv_nxt_;
    while (out_of_order_ > 0) {
      const uint32_t k = rcv_nxt_ % kStreamSlots;
      if (!marks_[k]) break;
      received_.insert(received_.end(), slots_[k].begin(), slots_[k].end());
      std::vector<uint8_t>().swap(slots_[k]);
      marks_[k] = 0;
      ++rcv_nxt_;
      --out_of_order_;
    }
    if (held) ack_now_ = true;
  } else {
    slots_[slot].assign(seg.data, seg.data + seg.length);
    marks_[slot] = 1;
    ++out_of_order_;
    ack_now_ = true;
  }
  if (seg.flags & kSegmentPush) {
    ack_now_ = true;
  } else {
    ++unacked_received_;
    if (unacked_received_ >= kStreamAckEvery) {
      ack_now_ = true;
    } else if (delayed_ack_deadline_ == 0) {
      delayed_ack_deadline_ = now + kStreamDelayedAckMs;
    }
  }
}

void StreamState::end_burst() {
  if (unacked_received_ > 0) ack_now_ = true;
}

void StreamState::compact_received() {
  // Erasing waits until the read part passes 64 KiB and outweighs the rest, so an erase moves
  // fewer bytes than it removes.
  if (received_read_ == received_.size()) {
    received_.clear();
    received_read_ = 0;
  } else if (received_read_ > kCompactAfter && received_.size() - received_read_ < received_read_) {
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(received_read_));
    received_read_ = 0;
  }
}

size_t StreamState::read(std::vector<uint8_t>* out, size_t max) {
  if (!out) return 0;
  const size_t n = std::min(max, unread_bytes());
  if (n == 0) return 0;
  const auto from = received_.begin() + static_cast<std::ptrdiff_t>(received_read_);
  out->insert(out->end(), from, from + static_cast<std::ptrdiff_t>(n));
  received_read_ += n;
  compact_received();
  // last_window_ is what the peer was last told. The distance between 256 and 512 keeps a run of
  // small reads from announcing every freed slot.
  if (last_window_ < kReopenedWindowLow && free_window() >= kReopenedWindowFree) ack_now_ = true;
  return n;
}

void StreamState::make_segment(int64_t now, uint32_t seq, const std::vector<uint8_t>* data, bool push,
                               std::vector<std::vector<uint8_t>>* out) {
  const size_t length = data ? data->size() : 0;
  std::vector<uint8_t> seg(kStreamHeaderBytes + length);
  uint8_t* p = seg.data();
  put_u32(p, kStreamMagic);
  uint16_t flags = 0;
  if (length > 0) flags = static_cast<uint16_t>(kSegmentData | (push ? kSegmentPush : 0));
  put_u16(p + 4, flags);
  put_u16(p + 6, static_cast<uint16_t>(length));
  put_u32(p + 8, seq);
  put_u32(p + 12, stamp_of(now));
  put_u32(p + 16, echo_);
  put_u32(p + 20, rcv_nxt_);
  uint64_t sack = 0;
  if (!marks_.empty() && out_of_order_ > 0) {
    for (uint32_t j = 0; j < kStreamSackBits; ++j) {
      // Bit 0 stands for rcv_nxt_ + 1, since rcv_nxt_ itself is the missing one. With 7 expected
      // and 8 and 10 held, bits 0 and 2 are set, giving 5.
      if (marks_[(rcv_nxt_ + 1 + j) % kStreamSlots]) sack |= uint64_t{1} << j;
    }
  }
  put_u64(p + 24, sack);
  const uint32_t window = free_window();
  put_u32(p + 32, window);
  last_window_ = window;
  if (length > 0) std::memcpy(p + kStreamHeaderBytes, data->data(), length);
  out->push_back(std::move(seg));
  ack_now_ = false;
  delayed_ack_deadline_ = 0;
  unacked_received_ = 0;
}

// ---- message reader -------------------------------------------------------

void StreamMessageReader::feed(const uint8_t* data, size_t length) {
  if (data && length) buffer_.insert(buffer_.end(), data, data + length);
}

bool StreamMessageReader::has_whole_message() const {
  const size_t n = pending();
  if (n < kPacketHeaderBytes) return false;
  const uint8_t* p = buffer_.data() + read_;
  const uint32_t length = get_u32(p + 20);
  return length <= kMaxPacketPayload && n >= kPacketHeaderBytes + length;
}

StreamMessageReader::Result StreamMessageReader::next(Packet* out, uint32_t* type) {
  if (type) *type = 0;
  const size_t n = pending();
  if (n < kPacketHeaderBytes) return Result::NeedMore;
  const uint8_t* p = buffer_.data() + read_;
  if (type) *type = get_u32(p + 4);
  const uint32_t length = get_u32(p + 20);
  if (get_u32(p) != kPacketMagic || length > kMaxPacketPayload) return Result::Violation;
  const size_t whole = kPacketHeaderBytes + length;
  if (n < whole) return Result::NeedMore;
  Packet message;
  // Parsing must come before compact(), which can move the bytes p points at. The message is
  // consumed even when it proves invalid.
  const bool parsed = parse_packet(p, whole, &message);
  read_ += whole;
  compact();
  if (!parsed || !packet_valid(message)) return Result::Violation;
  if (out) *out = std::move(message);
  return Result::Message;
}

void StreamMessageReader::compact() {
  if (read_ == buffer_.size()) {
    buffer_.clear();
    read_ = 0;
  } else if (read_ > kCompactAfter && buffer_.size() - read_ < read_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_));
    read_ = 0;
  }
}

void StreamMessageReader::clear() {
  std::vector<uint8_t>().swap(buffer_);
  read_ = 0;
}

}  // namespace kelvaron
