// The link's glue around its reliable stream over UDP: turning it on,
// appending messages, pumping segments out, taking segments in, turning the
// stream's bytes back into messages, farewells, and the reset.
//
// StreamState is touched only under stream_mutex_; sealing and sending happen
// outside it. The assembly buffer and the held message belong to the UDP
// thread (and to close(), once that thread is joined).
#include <algorithm>
#include <chrono>
#include <utility>

#include "core/link/Link.h"
#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

constexpr size_t kStreamDeliverStep = 256u << 10;  // stream bytes moved per delivery step
constexpr int kFarewellPollMs = 20;                 // a farewell on the UDP thread: one wait for a datagram

bool no_stream() {
  static const bool on = get_env("KELVARON_NO_STREAM_UDP") == "1";
  return on;
}

}  // namespace

void Link::enable_udp_stream(bool on) {
  std::lock_guard<NativeMutex> lock(send_mutex_);
  stream_enabled_ = on && !no_stream();
  send_ready_.notify_all();
}

bool Link::switch_due() const {
  // Not through the UDP relay: the stream is for a direct path.
  return stream_enabled_ && udp_up_ && !switched_ && !via_udp_relay_;
}

bool Link::send_udp_switch(uint64_t epoch) {
  Packet udp_switch;
  udp_switch.type = static_cast<uint32_t>(PacketType::UdpSwitch);
  const std::vector<uint8_t> plain = serialize_packet(udp_switch);
  std::vector<uint8_t> record;
  if (!tcp_socket() || !session_.ready() || !session_.seal_record_bytes(plain.data(), plain.size(), &record) ||
      !send_record(record, epoch)) {
    return false;
  }
  stream_used_ = true;
  switched_ = true;
  LOG_INFO("p2p: control, input and files now go over UDP as well");
  return true;
}

bool Link::tcp_path_closed() {
  if (!switched_ || !peer_switched_ || stopping_) return false;
  if (!relay_closed_.exchange(true)) {
    relay_closed_ms_ = now_ms();
    LOG_INFO("p2p: relay connection closed, the session goes on over UDP");
  }
  return true;
}

void Link::stream_append(const Packet& message) {
  std::vector<uint8_t> bytes = serialize_packet(message);
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    stream_.append(std::move(bytes));
  }
  stream_pump(now_ms());
}

void Link::stream_pump(int64_t now) {
  std::vector<std::vector<uint8_t>> segments;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    stream_.pump(now, &segments);
    stream_backlog_ = stream_.backlog();
  }
  if (segments.empty()) return;
  SOCKET s = 0;
  std::string host;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    s = udp_socket_;
    host = peer_udp_host_;
    port = peer_udp_port_;
  }
  // Without a path the segments count as sent and lost; the time-out sends
  // them again once there is one.
  if (!s || !session_.ready() || host.empty() || port == 0) return;
  std::vector<uint8_t> sealed;
  std::vector<const std::vector<uint8_t>*> refused;
  for (const auto& segment : segments) {
    if (!session_.seal_datagram(&sealed, segment.data(), segment.size())) break;
    if (udp_send(s, sealed, host, port) <= 0) refused.push_back(&segment);
  }
  // Under Wine a busy socket refuses a datagram now and then. What never
  // left goes out again with the next pump (the UDP thread's, within its
  // 20 ms wait at the latest) rather than after the time-out.
  if (refused.empty()) return;
  std::lock_guard<std::mutex> lock(stream_mutex_);
  for (const std::vector<uint8_t>* segment : refused) stream_.refused(*segment);
}

void Link::stream_on_segment(const uint8_t* data, size_t length, uint64_t epoch) {
  StreamSegmentHeader segment;
  if (!parse_stream_segment(data, length, &segment)) return;
  const int64_t now = now_ms();
  uint64_t before = 0;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    before = stream_.backlog();
    stream_.on_ack(segment, now);
    if (segment.length > 0) stream_.on_data(segment, now);
  }
  stream_used_ = true;
  stream_deliver(epoch);
  stream_pump(now);
  if (stream_backlog_ < before) {
    std::lock_guard<NativeMutex> lock(send_mutex_);
    send_ready_.notify_all();
  }
  stream_acked_.notify_all();
}

bool Link::stream_hand_over(Packet& message, uint64_t epoch) {
  const bool media = is_media_type(message.type);
  bool was_empty = false;
  const Delivery d = deliver(message, epoch, &was_empty);
  if (d == Delivery::Refused) return false;
  if (d == Delivery::Queued && (was_empty || media || video_dropped_)) raise(LinkEvent::Queued);
  return true;
}

void Link::stream_deliver(uint64_t epoch) {
  // What the peer sent on the stream waits until its UdpSwitch came over
  // TCP, so that everything it sent over TCP before is delivered first.
  if (!peer_switched_) return;
  if (stream_held_) {
    if (!stream_hand_over(stream_held_message_, epoch)) return;
    stream_held_ = false;
    stream_held_message_ = Packet{};
  }
  for (;;) {
    Packet message;
    uint32_t type = 0;
    const StreamMessageReader::Result r = stream_reader_.next(&message, &type);
    if (r == StreamMessageReader::Result::Violation) {
      LOG_WARN("protocol violation on the UDP stream (type %u), dropping link", type);
      stream_reader_.clear();
      fail_link(epoch);
      return;
    }
    if (r == StreamMessageReader::Result::Message) {
      if (!stream_hand_over(message, epoch)) {
        // The receive queue is full: hold it, and read no more from the
        // stream, so that its window closes and the peer waits.
        stream_held_message_ = std::move(message);
        stream_held_ = true;
        return;
      }
      continue;
    }
    size_t moved = 0;
    {
      std::lock_guard<std::mutex> lock(stream_mutex_);
      moved = stream_.read(stream_reader_.buffer(), kStreamDeliverStep);
    }
    if (moved == 0) return;
  }
}

void Link::stream_reset() {
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    if (stream_used_) {
      LOG_INFO("p2p: UDP stream closed (retransmits=%llu srtt=%u ms cwnd=%u)",
               static_cast<unsigned long long>(stream_.retransmits()),
               stream_.has_rtt() ? static_cast<unsigned>(stream_.srtt()) : 0u, static_cast<unsigned>(stream_.cwnd()));
    }
    stream_ = StreamState{};
  }
  stream_enabled_ = false;
  switched_ = false;
  peer_switched_ = false;
  stream_used_ = false;
  relay_closed_ = false;
  relay_closed_ms_ = 0;
  stream_backlog_ = 0;
  stream_reader_.clear();
  stream_held_ = false;
  stream_held_message_ = Packet{};
  stream_acked_.notify_all();
}

bool Link::stream_farewell(Packet&& message, int64_t wait_ms) {
  // A farewell goes ahead of whatever file data waits in the stream and the
  // link closes only once the peer acknowledged it (or the wait ran out):
  // closing right after queuing it would drop it with the rest.
  uint64_t end = 0;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    end = stream_.append_urgent(serialize_packet(message));
  }
  stream_pump(now_ms());
  if (on_udp_thread()) {
    // Called from the UDP thread's own event handler: that thread takes in
    // the acknowledgements and runs the resends, so it does both here, or the
    // farewell would go out once and its acknowledgement never be seen.
    const int64_t deadline = now_ms() + wait_ms;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(stream_mutex_);
        if (stream_.acked_through(end)) return true;
      }
      const int64_t left = deadline - now_ms();
      if (left <= 0 || !connected_ || !stream_used_) return false;
      udp_take_acks(static_cast<int>(std::min<int64_t>(left, kFarewellPollMs)));
      stream_pump(now_ms());
    }
  }
  std::unique_lock<std::mutex> lock(stream_mutex_);
  return stream_acked_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                [&] { return stream_.acked_through(end) || !connected_ || !stream_used_; }) &&
         stream_.acked_through(end);
}

StreamFigures Link::stream_figures() const {
  std::lock_guard<std::mutex> lock(stream_mutex_);
  StreamFigures f;
  f.cwnd = stream_.cwnd();
  f.srtt = stream_.has_rtt() ? stream_.srtt() : 0;
  f.retransmits = stream_.retransmits();
  f.timeouts = stream_.timeouts();
  f.refusals = stream_.refusals();
  f.snd_nxt = stream_.snd_nxt();
  f.backlog = stream_.backlog();
  return f;
}

}  // namespace kelvaron
