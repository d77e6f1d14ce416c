// The link's message flow over TCP: the send and receive queues, the TCP
// receive and send threads, and the start and end of a connection's I/O.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "core/link/Link.h"
#include "core/link/RecordReader.h"
#include "core/base/Log.h"
#include "core/base/PictureTrace.h"
#include "core/net/Net.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

constexpr size_t kRecordOverheadBytes = 36;  // counted per received record

// The 24-byte message header as parse_packet reads it.
void message_header(const Packet& m, uint32_t (&header)[6]) {
  header[0] = kPacketMagic;
  header[1] = m.type;
  header[2] = m.a;
  header[3] = m.b;
  header[4] = m.sub;
  header[5] = static_cast<uint32_t>(m.payload.size());
  static_assert(sizeof header == kPacketHeaderBytes);
}

// parse_packet's checks, but the record's buffer becomes the payload instead
// of being copied: one large allocation less per received message.
bool take_wire_form(std::vector<uint8_t>* plain, Packet* out) {
  if (plain->size() < kPacketHeaderBytes) return false;
  uint32_t header[6];
  std::memcpy(header, plain->data(), sizeof header);
  const uint32_t length = header[5];
  if (header[0] != kPacketMagic || length != plain->size() - kPacketHeaderBytes || length > kMaxPacketPayload) {
    return false;
  }
  out->magic = header[0];
  out->type = header[1];
  out->a = header[2];
  out->b = header[3];
  out->sub = header[4];
  out->size = length;
  plain->erase(plain->begin(), plain->begin() + kPacketHeaderBytes);
  out->payload = std::move(*plain);
  plain->clear();
  return true;
}

uint32_t control_value(const Packet& m) {
  uint32_t v = 0;
  std::memcpy(&v, m.payload.data() + 4, 4);
  return v;
}

void raise_io_priority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL); }

// The link whose I/O thread this is, if any: close() must never join the
// thread it runs on, and a thread another close took out of its slot is still
// known to be one of them.
thread_local const Link* t_io_link = nullptr;

// 1 writable, 0 not within `ms`, -1 error.
int wait_writable(SOCKET s, int ms) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(s, &writable);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  const int n = select(0, nullptr, &writable, nullptr, &tv);
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
}

}  // namespace

// ---- Starting and stopping

void Link::start_io(std::function<void(LinkEvent)> on_event) {
  join_io_threads();
  {
    std::lock_guard<NativeMutex> lock(send_mutex_);
    control_queue_.clear();
    media_queue_.clear();
    stopping_ = false;
    sending_ = false;
  }
  {
    std::lock_guard<NativeMutex> lock(receive_mutex_);
    receive_queue_.clear();
    input_queue_.clear();
    pong_arrivals_.clear();
  }
  {
    // From here on the I/O threads never block in a socket call (see
    // send_record and tcp_recv_loop); the handshake before ran blocking.
    std::lock_guard<std::mutex> lock(socket_mutex_);
    u_long non_blocking = 1;
    if (tcp_socket_ && ioctlsocket(tcp_socket_, FIONBIO, &non_blocking) != 0) {
      LOG_WARN("link: the TCP socket cannot be made non-blocking (%d)", WSAGetLastError());
    }
  }
  payload_pool_.clear();
  on_event_ = std::move(on_event);
  running_ = true;
  last_receive_ms_ = now_ms();
  const uint64_t epoch = epoch_.load();
  bool has_udp = false;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    has_udp = udp_socket_ != 0;
  }
  std::lock_guard<std::mutex> lock(threads_mutex_);
  // Still joinable here only when start_io runs on an old I/O thread itself,
  // which then ends on its own: its epoch is no longer the link's.
  if (recv_thread_.joinable()) recv_thread_.detach();
  if (send_thread_.joinable()) send_thread_.detach();
  if (udp_thread_.joinable()) udp_thread_.detach();
  io_threads_live_ += 2;
  recv_thread_ = std::thread([this, epoch] {
    t_io_link = this;
    tcp_recv_loop(epoch);
    --io_threads_live_;
  });
  send_thread_ = std::thread([this, epoch] {
    t_io_link = this;
    tcp_send_loop(epoch);
    --io_threads_live_;
  });
  // Without a UDP socket every message travels over TCP.
  if (has_udp) {
    ++io_threads_live_;
    udp_thread_ = std::thread([this, epoch] {
      t_io_link = this;
      udp_loop(epoch);
      --io_threads_live_;
    });
  }
}

void Link::request_stop() {
  // Set and signal under each waiter's mutex, so that no waiter can test the
  // flag, miss the store and then sleep through the signal.
  {
    std::lock_guard<NativeMutex> lock(send_mutex_);
    stopping_ = true;
    send_ready_.notify_all();
  }
  {
    std::lock_guard<NativeMutex> lock(receive_mutex_);
    received_.notify_all();
    drained_.notify_all();
  }
}

bool Link::join_io_threads() {
  const bool self_is_io = t_io_link == this;
  std::vector<std::thread> taken;
  {
    std::unique_lock<std::mutex> lock(threads_mutex_);
    if (joining_) {
      // Another close is joining the threads. An I/O thread must not wait for
      // it (that close waits for this very thread): it leaves the rest of the
      // close to that one. The owner waits, then joins what is left, which
      // includes an I/O thread that did the joining.
      if (self_is_io) return false;
      joins_done_.wait(lock, [&] { return !joining_; });
    }
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread* t : {&recv_thread_, &send_thread_, &udp_thread_}) {
      if (t->joinable() && t->get_id() != self) taken.push_back(std::move(*t));
    }
    joining_ = true;
  }
  for (std::thread& t : taken) t.join();
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    joining_ = false;
  }
  joins_done_.notify_all();
  // A thread that an earlier close took (and then left, being an I/O thread
  // itself) may still be running; the owner's close clears up after it.
  return io_threads_live_.load() == (self_is_io ? 1 : 0);
}

void Link::close() {
  connected_ = false;
  last_receive_ms_ = 0;
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (tcp_socket_) shutdown(tcp_socket_, SD_BOTH);
  }
  request_stop();
  if (!join_io_threads()) return;
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (tcp_socket_) close_socket(std::exchange(tcp_socket_, 0));
  }
  {
    std::lock_guard<std::mutex> lock(label_mutex_);
    peer_label_.clear();
    peer_fingerprint_.clear();
  }
  {
    std::lock_guard<NativeMutex> lock(send_mutex_);
    control_queue_.clear();
    media_queue_.clear();
    sending_ = false;
    epoch_.fetch_add(1);
  }
  {
    std::lock_guard<NativeMutex> lock(receive_mutex_);
    receive_queue_.clear();
    input_queue_.clear();
    pong_arrivals_.clear();
  }
  session_.reset();
  reset_udp_state();
  payload_pool_.clear();
}

void Link::send_last(Packet&& message) { send_last(std::move(message), send_last_wait_ms_); }

void Link::send_last(Packet&& message, int64_t wait_ms) {
  if (switched_ && connected_ && running_) {
    stream_farewell(std::move(message), kFarewellAckMs);
    close();
    return;
  }
  send(std::move(message));
  const int64_t deadline = now_ms() + wait_ms;
  while (now_ms() < deadline) {
    {
      std::lock_guard<NativeMutex> lock(send_mutex_);
      if (control_queue_.empty() && media_queue_.empty() && !sending_) break;
    }
    Sleep(kSendLastPollMs);
  }
  bool threads = false;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    threads = recv_thread_.joinable() || send_thread_.joinable() || udp_thread_.joinable();
  }
  if (connected_ || tcp_socket() || threads) close();
}

// ---- Sending

bool Link::send(Packet&& message) { return send_impl(std::move(message), nullptr); }

bool Link::send(Packet&& message, uint64_t epoch) { return send_impl(std::move(message), &epoch); }

bool Link::send_impl(Packet&& message, const uint64_t* epoch) {
  if (!running_ || !connected_) return false;
  std::lock_guard<NativeMutex> lock(send_mutex_);
  if (stopping_ || (epoch && *epoch != epoch_.load())) return false;
  if (is_media_type(message.type)) {
    if (!media_queue_.push(std::move(message))) {
      video_dropped_ = true;
      return false;
    }
  } else {
    const uint32_t type = message.type;
    if (control_queue_.push(std::move(message)) == ControlQueue::Placed::Full) {
      if (!full_logged_) {
        full_logged_ = true;
        LOG_WARN("send queue full (%zu messages, %llu bytes), refusing type %u", control_queue_.size(),
                 static_cast<unsigned long long>(control_queue_.bytes()), type);
      }
      return false;
    }
  }
  send_ready_.notify_one();
  return true;
}

size_t Link::queued() const {
  std::lock_guard<NativeMutex> lock(send_mutex_);
  return control_queue_.size() + media_queue_.size();
}

size_t Link::queued_video() const {
  std::lock_guard<NativeMutex> lock(send_mutex_);
  return media_queue_.video_count();
}

// ---- Receiving

size_t Link::drain(std::vector<Packet>* out) {
  if (!out) return 0;
  // The caller's previous batch: its payload buffers are kept for the
  // messages still to come.
  payload_pool_.give(out);
  size_t n = 0;
  {
    std::lock_guard<NativeMutex> lock(receive_mutex_);
    n = receive_queue_.take(out);
    drained_.notify_all();
  }
  return n;
}

void Link::wait_received(int wait_ms) {
  std::unique_lock<NativeMutex> lock(receive_mutex_);
  received_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                     [this] { return !receive_queue_.empty() || !connected_.load() || stopping_.load(); });
}

size_t Link::take_input(std::vector<Packet>* out, int wait_ms) {
  if (!out) return 0;
  std::unique_lock<NativeMutex> lock(receive_mutex_);
  received_.wait_for(lock, std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms),
                     [&] { return !input_queue_.empty() || stopping_.load(); });
  out->clear();
  out->swap(input_queue_);
  return out->size();
}

int64_t Link::pong_age_ms(uint32_t value) {
  std::lock_guard<NativeMutex> lock(receive_mutex_);
  return pong_arrivals_.take_age(value, arrival_clock_.load()());
}

Link::Delivery Link::deliver(Packet& message, uint64_t epoch, bool* was_empty) {
  if (answer_pings_ && is_control_kind(message, kControlPing)) {
    send(make_control(kControlPong, control_value(message)), epoch);
    return Delivery::Answered;
  }
  std::lock_guard<NativeMutex> lock(receive_mutex_);
  // A receive thread left over from an earlier connection delivers nothing
  // into a newer one.
  if (epoch != epoch_.load()) return Delivery::Stale;
  if (is_input_type(message.type)) {
    *was_empty = input_queue_.empty();
    queue_input(input_queue_, std::move(message));
    received_.notify_all();
    return Delivery::Queued;
  }
  *was_empty = receive_queue_.empty();
  const bool pong = is_control_kind(message, kControlPong);
  const uint32_t pong_value = pong ? control_value(message) : 0;
  int dropped = 0;
  const bool queued = receive_queue_.push(std::move(message), &dropped);
  if (queued && pong) pong_arrivals_.note(pong_value, arrival_clock_.load()());
  if (dropped) {
    video_dropped_ = true;
    video_dropped_in_ += dropped;
  }
  if (!queued) return Delivery::Refused;
  received_.notify_all();
  return Delivery::Queued;
}

void Link::raise(LinkEvent event) {
  if (on_event_) on_event_(event);
}

bool Link::alive(uint64_t epoch) const { return running_ && !stopping_ && epoch_.load() == epoch; }

void Link::fail_link(uint64_t epoch) {
  // Only the first failure of a connection counts; a close that is under way
  // has cleared `connected_` already and raises nothing.
  if (epoch_.load() != epoch || !connected_.exchange(false)) return;
  last_receive_ms_ = 0;
  request_stop();
  raise(LinkEvent::Down);
}

void Link::tcp_recv_loop(uint64_t epoch) {
  raise_io_priority();
  RecordReader reader;
  std::vector<uint8_t> plain;
  // While the picture trace is on: when the first bytes of the record being
  // gathered arrived, and when the last receive did.
  int64_t record_began = 0;
  int64_t last_receive = 0;
  while (alive(epoch)) {
    const SOCKET s = tcp_socket();
    if (!s) break;
    const RecordReader::Step step = reader.next(session_, &plain, &payload_pool_);
    if (step == RecordReader::Step::NeedMore) {
      // The socket does not block: one receive takes whatever it has (often
      // several records), and a record that comes in pieces, or stops half
      // way, never holds the thread past its next look at the stop flag.
      // Under Wine every socket call costs 70 to 300 us, so the wait comes
      // first only when the last receive had emptied the socket. Under Wine
      // close()'s shutdown() does not end this wait, so it is short.
      if (reader.drained()) {
        const int ready = wait_readable(s, kRecvWaitMs);
        if (ready == 0) continue;
        if (ready < 0) {
          if (tcp_path_closed()) return;
          break;
        }
      }
      const bool was_empty = reader.buffered() == 0;
      const int got = reader.receive(s);
      if (got > 0 && picture_trace_on()) {
        last_receive = picture_clock();
        if (was_empty) record_began = last_receive;
      }
      if (got > 0 || got == RecordReader::kWouldBlock) continue;
    }
    if (step != RecordReader::Step::Record) {
      if (tcp_path_closed()) return;
      break;
    }
    bytes_received_ += plain.size() + kRecordOverheadBytes;
    const int64_t began = record_began;
    // What is left in the buffer came with the last receive.
    record_began = reader.buffered() > 0 ? last_receive : 0;
    Packet message;
    if (!take_wire_form(&plain, &message)) break;
    if (message.type == static_cast<uint32_t>(PacketType::Video) && picture_trace_on()) {
      const uint64_t key = picture_key(message.payload.data(), message.payload.size());
      const int64_t opened = picture_clock();
      picture_mark(key, PictureStage::Received, began != 0 ? began : opened);
      picture_mark(key, PictureStage::Reassembled, opened);
    }
    if (!packet_valid(message)) {
      LOG_WARN("protocol violation: type %u payload %zu bytes, dropping link", message.type, message.payload.size());
      break;
    }
    last_receive_ms_ = now_ms();
    if (message.type == static_cast<uint32_t>(PacketType::UdpSwitch)) {
      stream_used_ = true;
      if (!peer_switched_.exchange(true)) LOG_INFO("p2p: peer moved control, input and files to UDP");
      continue;
    }
    const bool media = is_media_type(message.type);
    bool was_empty = false;
    Delivery d = deliver(message, epoch, &was_empty);
    if (d == Delivery::Queued) {
      if (was_empty || media || video_dropped_) raise(LinkEvent::Queued);
      continue;
    }
    if (d != Delivery::Refused) continue;

    // The receive queue is full: stop reading (TCP then holds the peer back)
    // until the owner drains, or the link stops.
    const int64_t held_since = now_ms();
    while (d == Delivery::Refused && alive(epoch)) {
      {
        std::unique_lock<NativeMutex> lock(receive_mutex_);
        drained_.wait_for(lock, std::chrono::milliseconds(kRefusedRetryMs),
                          [&] { return receive_queue_.empty() || stopping_.load(); });
      }
      last_receive_ms_ = now_ms();
      d = deliver(message, epoch, &was_empty);
    }
    if (d == Delivery::Refused) break;
    const int64_t held = now_ms() - held_since;
    if (held > kHeldReadsLogMs) {
      LOG_INFO("recv queue over %zu MB, held reads for %lld ms", static_cast<size_t>(kMaxReceiveBytes >> 20),
               static_cast<long long>(held));
    }
    raise(LinkEvent::Queued);
  }
  if (epoch_.load() != epoch) return;
  if (stopping_ || !running_) {
    connected_ = false;
    std::lock_guard<NativeMutex> lock(receive_mutex_);
    received_.notify_all();
    return;
  }
  fail_link(epoch);
}

bool Link::send_record(const std::vector<uint8_t>& record, uint64_t epoch) {
  // The socket does not block: a whole record goes in one send while the
  // socket has room for it, and the thread waits only when a send would
  // block, looking at the stop request between waits. (A blocking send is
  // not ended by shutdown() under Wine: it would hold close() for the 15 s
  // send time-out against a peer that stopped reading.)
  const SOCKET s = tcp_socket();
  if (!s) return false;
  size_t at = 0;
  while (at < record.size()) {
    if (!alive(epoch)) return false;
    const int n = ::send(s, reinterpret_cast<const char*>(record.data() + at),
                         static_cast<int>(std::min<size_t>(record.size() - at, INT_MAX)), 0);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return false;
    if (wait_writable(s, kIoWaitMs) < 0) return false;
  }
  return true;
}

void Link::tcp_send_loop(uint64_t epoch) {
  raise_io_priority();
  sending_ = false;
  bool failed = false;
  // Reused for every message: under Wine each fresh allocation of a large
  // buffer costs a mapping and its page faults.
  std::vector<uint8_t> record;
  for (;;) {
    Packet message;
    bool media = false;
    bool do_switch = false;
    {
      std::unique_lock<NativeMutex> lock(send_mutex_);
      bool have = false;
      while (!have && !do_switch) {
        if (!alive(epoch)) break;
        // Once control runs on the stream it waits while the stream holds
        // 2 MiB, so that file data cannot pile up without bound.
        const bool control_allowed = !switched_ || stream_backlog_ < kMaxStreamBacklog;
        if (switch_due()) {
          do_switch = true;
        } else if (media_queue_.pop_audio(&message)) {
          // Sound first, then control (with file chunks behind it), then
          // video and cursor.
          media = have = true;
        } else if (control_allowed && control_queue_.pop(&message)) {
          have = true;
        } else if (media_queue_.pop_front(&message)) {
          media = have = true;
        } else {
          send_ready_.wait_for(lock, std::chrono::milliseconds(kIoWaitMs));
        }
      }
      if (!have && !do_switch) break;
      if (have) sending_ = true;
    }
    if (do_switch) {
      if (!send_udp_switch(epoch)) {
        failed = true;
        break;
      }
      continue;
    }
    // The write begins here: a large picture's first datagrams can reach the
    // peer before its last ones leave.
    const int64_t write_began =
        message.type == static_cast<uint32_t>(PacketType::Video) && picture_trace_on() ? picture_clock() : 0;
    bool sent = false;
    if (media && udp_up_ && udp_send_media(message)) {
      sent = true;
    } else if (!media && switched_) {
      stream_append(message);
      sent = true;
    } else if (relay_closed_) {
      // No TCP path any more: what cannot go over UDP is lost.
      if (message.type == static_cast<uint32_t>(PacketType::Video)) video_dropped_ = true;
      sent = true;
    } else {
      // The header and the payload go straight into the record, which is
      // sealed in place: no joined copy of a large payload first.
      uint32_t header[6];
      message_header(message, header);
      sent = session_.seal_record_parts(reinterpret_cast<const uint8_t*>(header), sizeof header,
                                        message.payload.data(), message.payload.size(), &record) &&
             send_record(record, epoch);
      if (!sent && !stopping_ && tcp_path_closed()) {
        if (message.type == static_cast<uint32_t>(PacketType::Video)) video_dropped_ = true;
        sent = true;
      }
    }
    sending_ = false;
    if (sent && write_began != 0)
      picture_mark(picture_key(message.payload.data(), message.payload.size()), PictureStage::Written, write_began);
    if (!sent) {
      failed = true;
      break;
    }
  }
  if (!failed || stopping_ || !connected_ || epoch_.load() != epoch) return;
  LOG_WARN("tcp send failed, dropping link");
  fail_link(epoch);
}

}  // namespace kelvaron
