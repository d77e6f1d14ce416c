// The link's UDP path: where to send (candidates, probes and answers), this
// side's public address and the NAT's port step, the UDP relay's framing,
// the UDP thread that receives everything, and the checks that notice a path
// that fell silent.
//
// Who may become the peer: only an address that answered a probe this side
// sent. A probe from an unknown address is answered and probed back, so a
// peer behind a NAT that changed its port still gets through, but a single
// datagram with a forged source can never redirect the media to someone else.
// While the path is up only datagrams from the peer's address count as signs
// of life; another address that answered a probe takes the peer's place once
// the peer's own address has fallen silent (its NAT mapped it afresh).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "core/link/Link.h"
#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/base/Random.h"
#include "core/base/Text.h"
#include "core/link/UdpPath.h"

namespace kelvaron {

namespace {

constexpr int kUdpWaitMs = 20;
constexpr int kUdpNoWait = -1;            // receive at once: the socket does not block
constexpr int kMaxBurstDatagrams = 128;   // taken before the thread's timed work runs anyway
constexpr size_t kUdpBufferBytes = 2048;
constexpr int kMaxUdpErrorsInRow = 19;
constexpr int kUdpErrorPauseMs = 5;
constexpr int kMaxPublicQueries = 12;
constexpr size_t kMaxProbeTargets = 8;  // addresses probed back because they probed us
constexpr size_t kProbeSocketBuffer = 64;
constexpr uint32_t kMaxIcmpBeforeDrop = 2;
constexpr int64_t kRelayGoneGraceMs = 500;
// The peer's address must have missed this many keep-alive spells before a
// new address of the peer takes its place.
constexpr int64_t kPeerMoveSilences = 2;

bool switch_on(const char* name) { return get_env(name) == "1"; }

bool only_relay() {
  static const bool on = switch_on("KELVARON_UDP_ONLY_RELAY");
  return on;
}

bool no_arq() {
  static const bool on = switch_on("KELVARON_NO_ARQ");
  return on;
}

bool same(const Endpoint& e, const std::string& host, uint16_t port) { return e.host == host && e.port == port; }

// A new non-zero 64-bit identifier from two random halves.
uint64_t new_query_id() {
  for (;;) {
    const uint64_t id = (uint64_t{random_u32()} << 32) | random_u32();
    if (id != 0) return id;
  }
}

// Receive errors that an ICMP reply to an earlier send causes: they concern
// that send, never the socket. Windows reports port unreachable as
// WSAECONNRESET, TTL exceeded as WSAENETRESET, and host or network
// unreachable as WSAEHOSTUNREACH / WSAENETUNREACH.
bool icmp_error(int wsa_error) {
  return wsa_error == WSAECONNRESET || wsa_error == WSAENETRESET || wsa_error == WSAEHOSTUNREACH ||
         wsa_error == WSAENETUNREACH;
}

int real_udp_receive(SOCKET s, void* buffer, int capacity, std::string* source, uint16_t* port, int wait_ms,
                     int* wsa_error) {
  bool unreachable = false;
  WSASetLastError(0);
  const int n = udp_recv_from(s, buffer, capacity, source, port, wait_ms, &unreachable);
  *wsa_error = n < 0 ? WSAGetLastError() : (unreachable ? WSAECONNRESET : 0);
  return n;
}

std::atomic<UdpReceiveFn> g_udp_receive{real_udp_receive};

// The link whose UDP thread this is, if any.
thread_local const Link* t_udp_link = nullptr;

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_udp_receive_for_tests(UdpReceiveFn fn) { g_udp_receive = fn ? fn : real_udp_receive; }
int real_udp_receive_for_tests(SOCKET s, void* buffer, int capacity, std::string* source, uint16_t* port,
                               int wait_ms, int* wsa_error) {
  return real_udp_receive(s, buffer, capacity, source, port, wait_ms, wsa_error);
}
#endif

// ---- Addresses ------------------------------------------------------------

#if defined(KELVARON_TEST_BUILD)
SOCKET Link::udp_socket_for_tests() const {
  std::lock_guard<std::mutex> lock(udp_mutex_);
  return udp_socket_;
}
#endif

void Link::set_udp_times(const UdpTimes& times) {
  std::lock_guard<std::mutex> lock(udp_mutex_);
  udp_times_ = times;
}

void Link::add_peer_candidate(const std::string& host, uint16_t port) {
  if (host.empty() || port == 0) return;
  // With relay-only set no direct address is ever probed.
  if (relay_only_) return;
  bool dual = false;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    dual = udp_socket_ && is_dual_stack_socket(udp_socket_);
  }
  if (!candidate_host_usable(host, dual, loopback_candidates_)) return;
  std::lock_guard<std::mutex> lock(udp_mutex_);
  const bool listed =
      std::any_of(peer_candidates_.begin(), peer_candidates_.end(), [&](const Endpoint& e) { return same(e, host, port); });
  if (listed || peer_candidates_.size() >= kMaxPeerCandidates) return;
  peer_candidates_.push_back(Endpoint{host, port});
}

void Link::clear_peer_candidates() {
  std::lock_guard<std::mutex> lock(udp_mutex_);
  peer_candidates_.clear();
  probe_targets_.clear();
  former_peer_ = Endpoint{};
  moved_peer_ = Endpoint{};
}

size_t Link::peer_candidate_count() const {
  std::lock_guard<std::mutex> lock(udp_mutex_);
  return peer_candidates_.size();
}

void Link::set_udp_relay(const std::string& host, uint16_t port, const uint8_t* ticket) {
  if (host.empty() || port == 0 || !ticket) return;
  std::lock_guard<std::mutex> lock(udp_mutex_);
  // A later ticket replaces the relay: the old relay leaves the candidates
  // instead of each ticket adding one more address to probe.
  if (udp_relay_set_ && !(udp_relay_host_ == host && udp_relay_port_ == port)) {
    const std::string old_host = udp_relay_host_;
    const uint16_t old_port = udp_relay_port_;
    std::erase_if(peer_candidates_, [&](const Endpoint& e) { return same(e, old_host, old_port); });
  }
  udp_relay_host_ = host;
  udp_relay_port_ = port;
  udp_relay_header_ = make_relay_header(ticket);
  udp_relay_set_ = true;
  if (std::none_of(peer_candidates_.begin(), peer_candidates_.end(), [&](const Endpoint& e) { return same(e, host, port); })) {
    peer_candidates_.push_back(Endpoint{host, port});
  }
}

void Link::set_reflexive_server(const std::string& host, uint16_t port) {
  if (host.empty() || port == 0) return;
  const std::string address = resolve_ipv4(host);
  if (address.empty()) {
    LOG_WARN("p2p: cannot resolve relay host %s, reflexive address unavailable", host.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(udp_mutex_);
  reflexive_host_ = address;
  reflexive_port_ = port;
  reflexive_set_ = true;
  reflexive_query_id_ = new_query_id();
}

bool Link::reflexive_set() const {
  std::lock_guard<std::mutex> lock(udp_mutex_);
  return reflexive_set_;
}

void Link::renew_public_query() {
  std::lock_guard<std::mutex> lock(udp_mutex_);
  public_known_ = false;
  reflexive_query_id_ = new_query_id();
}

bool Link::public_address(Endpoint* out) const {
  std::lock_guard<std::mutex> lock(udp_mutex_);
  if (!public_known_) return false;
  if (out) *out = Endpoint{public_host_, public_port_};
  return true;
}

bool Link::predicted_peer_port(uint16_t* out) const {
  std::lock_guard<std::mutex> lock(udp_mutex_);
  if (!prediction_ready_) return false;
  if (out) *out = predicted_peer_port_;
  return true;
}

bool Link::nat_probing_done() const {
  std::lock_guard<std::mutex> lock(udp_mutex_);
  return nat_probing_done_;
}

bool Link::udp_dual_stack() const {
  std::lock_guard<std::mutex> lock(udp_mutex_);
  return udp_socket_ && is_dual_stack_socket(udp_socket_);
}

bool Link::peer_udp_address(Endpoint* out) const {
  std::lock_guard<std::mutex> lock(udp_mutex_);
  if (peer_udp_host_.empty() || peer_udp_port_ == 0) return false;
  if (out) *out = Endpoint{peer_udp_host_, peer_udp_port_};
  return true;
}

bool Link::via_udp_relay() const { return via_udp_relay_.load(); }

bool Link::send_probe(const std::string& host, uint16_t port, bool answer) {
  SOCKET s = 0;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    s = udp_socket_;
  }
  if (!s || !session_.ready() || host.empty() || port == 0) return false;
  const std::vector<uint8_t> plain = make_path_probe(answer);
  std::vector<uint8_t> sealed;
  if (!session_.seal_datagram(&sealed, plain.data(), plain.size())) return false;
  return udp_send(s, sealed, host, port) > 0;
}

// ---- Datagrams --------------------------------------------------------------

void Link::udp_on_datagram(const uint8_t* data, size_t length, const std::string& host, uint16_t port,
                           uint64_t epoch) {
  std::vector<uint8_t>& plain = udp_plain_;
  if (session_.open_datagram(data, length, &plain)) {
    udp_on_plaintext(plain.data(), plain.size(), host, port, epoch);
    return;
  }
  std::lock_guard<std::mutex> lock(udp_mutex_);
  if (!reflexive_set_ || public_known_) return;
  Endpoint answer;
  if (!parse_public_answer(data, length, &answer, reflexive_query_id_)) return;
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= uint64_t{data[24 + i]} << (8 * i);
  const bool from_server = host == reflexive_host_ && port == reflexive_port_;
  if (!from_server && id == 0) return;
  public_host_ = answer.host;
  public_port_ = answer.port;
  public_known_ = true;
  LOG_INFO("p2p: our public UDP address is %s:%u", public_host_.c_str(), static_cast<unsigned>(public_port_));
}

void Link::udp_on_plaintext(const uint8_t* data, size_t length, const std::string& host, uint16_t port,
                            uint64_t epoch) {
  const int64_t now = now_ms();
  last_receive_ms_ = now;
  {
    // The silence rule watches the peer's own address: datagrams that reach
    // this side from elsewhere prove nothing about where its sends go.
    std::lock_guard<std::mutex> lock(udp_mutex_);
    if (peer_udp_host_.empty() || (host == peer_udp_host_ && port == peer_udp_port_)) {
      last_udp_receive_ms_ = now;
      icmp_unreachable_ = 0;
    } else if (same(moved_peer_, host, port)) {
      moved_peer_heard_ms_ = now;
    }
  }
  if (length >= kStreamHeaderBytes && std::memcmp(data, "KVS1", 4) == 0) {
    stream_on_segment(data, length, epoch);
    return;
  }
  MediaHeader header;
  if (!read_media_header(data, length, &header) || header.magic != kMediaMagic) return;
  if (header.flags == kFlagProbe || header.flags == kFlagAnswer) {
    udp_on_probe(header.flags == kFlagAnswer, host, port);
    return;
  }
  ResendRequest request;
  if (parse_resend_request(data, length, &request)) {
    udp_resend(request, UdpAddress{host, port});
    return;
  }
  reassembly_.set_rtt_ms(rtt_ms_);
  reassembly_.on_fragment(data, length, &udp_completed_, &udp_requests_, now);
  udp_deliver(epoch);
}

void Link::udp_on_probe(bool answer, const std::string& host, uint16_t port) {
  bool probe_back = false;
  bool came_up = false;
  bool relay = false;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    const bool from_relay = udp_relay_set_ && host == udp_relay_host_ && port == udp_relay_port_;
    if (relay_only_ && !from_relay) return;
    const bool from_peer = host == peer_udp_host_ && port == peer_udp_port_;
    auto listed = [&](const std::vector<Endpoint>& list) {
      return std::any_of(list.begin(), list.end(), [&](const Endpoint& e) { return same(e, host, port); });
    };
    auto note_target = [&] {
      if (listed(probe_targets_)) return;
      if (probe_targets_.size() >= kMaxProbeTargets) probe_targets_.erase(probe_targets_.begin());
      probe_targets_.push_back(Endpoint{host, port});
    };
    // Addresses this side probes on its own: the candidates, the peer and a
    // peer whose path fell silent.
    const bool probed_anyway = from_peer || same(former_peer_, host, port) || listed(peer_candidates_);
    if (udp_up_ && !peer_udp_host_.empty() && !from_peer) {
      // The peer may be talking from a new address (its NAT mapped it
      // afresh). A probe from there is answered and probed back; an answer
      // from there marks it as where the peer went, which takes the peer's
      // place only once the peer's own address falls silent (udp_path_gone).
      if (!answer) {
        note_target();
        probe_back = true;
      } else if (listed(probe_targets_)) {
        moved_peer_ = Endpoint{host, port};
        moved_peer_heard_ms_ = now_ms();
      }
    } else if (!answer && !probed_anyway) {
      // Unknown: probe it back, and let its answer decide. A real peer keeps
      // probing while its path is down, so each of its probes brings one
      // probe back; a forged source gets one datagram for each it causes and
      // never becomes the peer.
      note_target();
      probe_back = true;
    } else if (answer && (probed_anyway || listed(probe_targets_))) {
      peer_udp_host_ = host;
      peer_udp_port_ = port;
      via_udp_relay_ = udp_relay_set_ && from_relay;
      relay = via_udp_relay_;
      came_up = !udp_up_.exchange(true);
    }
  }
  if (!answer) {
    send_probe(host, port, true);
    if (probe_back) send_probe(host, port, false);
  }
  if (came_up) {
    const bool v6 = host.find(':') != std::string::npos;
    LOG_INFO("media UDP up %s%s%s:%u%s", v6 ? "[" : "", host.c_str(), v6 ? "]" : "", static_cast<unsigned>(port),
             relay ? " (through the relay)" : "");
    std::lock_guard<NativeMutex> lock(send_mutex_);
    send_ready_.notify_all();
  }
}

void Link::udp_deliver(uint64_t epoch) {
  udp_loss_permille_ = static_cast<int32_t>(reassembly_.loss_permille());
  messages_repaired_ += reassembly_.take_repaired_since();
  messages_lost_ += reassembly_.take_lost_since();
  const int32_t video_losses = reassembly_.take_video_losses_since();
  if (video_losses > 0) {
    video_loss_events_ += video_losses;
    raise(LinkEvent::Queued);
  }
  udp_send_requests();
  for (Packet& message : udp_completed_) {
    if (!packet_valid(message) || !is_media_type(message.type)) continue;
    bool was_empty = false;
    if (deliver(message, epoch, &was_empty) == Delivery::Queued) raise(LinkEvent::Queued);
  }
  udp_completed_.clear();
}

void Link::udp_send_requests() {
  if (udp_requests_.empty()) return;
  std::vector<ResendRequest> requests;
  requests.swap(udp_requests_);
  if (no_arq()) return;
  SOCKET s = 0;
  std::string host;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    s = udp_socket_;
    host = peer_udp_host_;
    port = peer_udp_port_;
  }
  if (!s || host.empty() || port == 0) return;
  std::vector<uint8_t> sealed;
  for (const ResendRequest& r : requests) {
    const std::vector<uint8_t> plain = make_resend_request(r);
    if (!session_.seal_datagram(&sealed, plain.data(), plain.size())) return;
    udp_send(s, sealed, host, port);
  }
}

// ---- Probing and the NAT measurement ----------------------------------------

void Link::nat_tick(NatProbeState& nat, int64_t now) {
  UdpTimes times;
  SOCKET main_socket = 0;
  std::string server;
  uint16_t server_port = 0;
  uint64_t query_id = 0;
  bool query_due = false;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    times = udp_times_;
    main_socket = udp_socket_;
    if (reflexive_set_ && !public_known_ && now - nat.last_pass_ms >= times.query_ms) {
      nat.last_pass_ms = now;
      if (reflexive_query_id_ != nat.main_id) {
        nat.main_id = reflexive_query_id_;
        nat.main_sent = 0;
      }
      query_due = nat.main_sent < kMaxPublicQueries;
    }
    server = reflexive_host_;
    server_port = reflexive_port_;
    query_id = reflexive_query_id_;
  }
  if (query_due && main_socket) {
    const std::vector<uint8_t> q = make_public_query(query_id);
    {
      std::lock_guard<std::mutex> lock(udp_send_mutex_);
      udp_send_to(main_socket, q.data(), static_cast<int>(q.size()), server, server_port);
    }
    ++nat.main_sent;
    nat.last_main_ms = now;
    std::lock_guard<std::mutex> lock(udp_mutex_);
    if (!nat.finished && !nat_probe_socket_) {
      nat_probe_socket_ = udp_bind_v4(0);
      if (!nat_probe_socket_) {
        nat.finished = true;
        nat_probing_done_ = true;
      } else {
        do {
          nat.probe_id = new_query_id();
        } while (nat.probe_id == query_id);
      }
    }
  }

  SOCKET probe_socket = 0;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    probe_socket = nat.finished ? 0 : nat_probe_socket_;
  }
  if (probe_socket) {
    if (now - nat.last_probe_ms >= times.query_ms) {
      if (nat.probe_sent < kMaxPublicQueries) {
        const std::vector<uint8_t> q = make_public_query(nat.probe_id);
        udp_send_to(probe_socket, q.data(), static_cast<int>(q.size()), server, server_port);
        ++nat.probe_sent;
        nat.last_probe_ms = now;
      } else {
        finish_nat_probe(nat);
      }
    }
    uint8_t buffer[kProbeSocketBuffer];
    int error = 0;
    std::string from;
    uint16_t from_port = 0;
    const int n = g_udp_receive.load()(probe_socket, buffer, sizeof buffer, &from, &from_port, 0, &error);
    Endpoint second;
    if (n > 0 && !nat.finished && parse_public_answer(buffer, static_cast<size_t>(n), &second, nat.probe_id)) {
      nat.second_host = second.host;
      nat.second_port = second.port;
      nat.second_known = true;
    }
  }

  if (nat.second_known && !nat.finished) {
    std::string public_host;
    uint16_t c = 0;
    {
      std::lock_guard<std::mutex> lock(udp_mutex_);
      if (public_known_) {
        c = public_port_;
        public_host = public_host_;
      }
    }
    if (c != 0) {
      uint16_t predicted = 0;
      const uint16_t d = nat.second_port;
      if (predict_peer_port(c, d, &predicted)) {
        {
          std::lock_guard<std::mutex> lock(udp_mutex_);
          predicted_peer_port_ = predicted;
          prediction_ready_ = true;
        }
        LOG_INFO("p2p: NAT port step %d, peer should punch %s:%u", static_cast<int>(d) - static_cast<int>(c),
                 public_host.c_str(), static_cast<unsigned>(predicted));
      }
      finish_nat_probe(nat);
    }
  }

  if (now - nat.last_probes_ms >= times.probe_ms) {
    nat.last_probes_ms = now;
    std::vector<Endpoint> targets;
    {
      std::lock_guard<std::mutex> lock(udp_mutex_);
      targets = peer_candidates_;
      if (!former_peer_.host.empty()) targets.push_back(former_peer_);
      if (relay_only_) {
        // Candidates listed before relay-only was set are not probed either.
        std::erase_if(targets, [&](const Endpoint& e) {
          return !(udp_relay_set_ && same(e, udp_relay_host_, udp_relay_port_));
        });
      }
    }
    for (const Endpoint& t : targets) send_probe(t.host, t.port, false);
  }
}

void Link::finish_nat_probe(NatProbeState& nat) {
  nat.finished = true;
  std::lock_guard<std::mutex> lock(udp_mutex_);
  if (nat_probe_socket_) close_socket(std::exchange(nat_probe_socket_, 0));
  nat_probing_done_ = true;
}

// ---- The UDP thread ---------------------------------------------------------

bool Link::udp_path_gone(int64_t now, uint64_t epoch) {
  UdpTimes times;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    times = udp_times_;
  }
  const int64_t heard = last_udp_receive_ms_;
  const int64_t silent = now - heard;
  const bool both_switched = switched_ && peer_switched_;

  if (drop_on_udp_loss_ && both_switched && relay_closed_) {
    const int64_t closed = relay_closed_ms_;
    if (icmp_unreachable_ > kMaxIcmpBeforeDrop && silent >= times.icmp_silence_ms) {
      LOG_WARN("udp: the peer's port is unreachable (%u ICMP replies, nothing heard for %lld ms), dropping link",
               icmp_unreachable_.load(), static_cast<long long>(silent));
      fail_link(epoch);
      return true;
    }
    if (heard <= closed + kRelayGoneGraceMs && now - std::max(heard, closed) >= times.relay_gone_silence_ms) {
      LOG_WARN("udp: the relay connection closed and nothing came over UDP for %lld ms since, dropping link",
               static_cast<long long>(silent));
      fail_link(epoch);
      return true;
    }
  }

  // The peer's address went quiet while another one, where the peer answered
  // a probe since, is alive: the peer's NAT moved it there.
  if (udp_up_ && silent >= kPeerMoveSilences * times.keepalive_ms) {
    Endpoint moved;
    {
      std::lock_guard<std::mutex> lock(udp_mutex_);
      if (!moved_peer_.host.empty() && moved_peer_heard_ms_ > heard &&
          now - moved_peer_heard_ms_ < times.silence_ms) {
        moved = moved_peer_;
        peer_udp_host_ = moved.host;
        peer_udp_port_ = moved.port;
        via_udp_relay_ = udp_relay_set_ && same(moved, udp_relay_host_, udp_relay_port_);
        last_udp_receive_ms_ = moved_peer_heard_ms_;
        moved_peer_ = Endpoint{};
      }
    }
    if (!moved.host.empty()) {
      const bool v6 = moved.host.find(':') != std::string::npos;
      LOG_INFO("udp: the peer moved to %s%s%s:%u (nothing from its old address for %lld ms)", v6 ? "[" : "",
               moved.host.c_str(), v6 ? "]" : "", static_cast<unsigned>(moved.port), static_cast<long long>(silent));
      return false;
    }
  }

  // Every side checks a path that is up, the host included: a NAT mapping
  // that expired (or a peer that vanished after the relay connection closed)
  // would otherwise leave sends reporting success into nothing for good.
  if (!udp_up_ || silent < times.silence_ms) return false;
  if (switched_ || peer_switched_) {
    LOG_WARN("udp: nothing heard from the peer for %lld ms with control on UDP, dropping link",
             static_cast<long long>(silent));
    fail_link(epoch);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    // Probe the old address again with the candidates: the path may come back.
    if (!peer_udp_host_.empty() &&
        std::none_of(peer_candidates_.begin(), peer_candidates_.end(),
                     [&](const Endpoint& e) { return same(e, peer_udp_host_, peer_udp_port_); })) {
      former_peer_ = Endpoint{peer_udp_host_, peer_udp_port_};
    }
    peer_udp_host_.clear();
    peer_udp_port_ = 0;
    moved_peer_ = Endpoint{};
    via_udp_relay_ = false;
    udp_up_ = false;
  }
  LOG_WARN("udp: nothing heard from the peer for %lld ms, media fall back to TCP", static_cast<long long>(silent));
  return false;
}

void Link::udp_keepalive(int64_t now, int64_t* last_sent) {
  UdpTimes times;
  std::string host;
  uint16_t port = 0;
  bool relay = false;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    times = udp_times_;
    host = peer_udp_host_;
    port = peer_udp_port_;
    relay = via_udp_relay_;
  }
  if (host.empty() || port == 0) return;
  // Through the relay an answer keeps the relay's binding alive. On any path
  // a probe after a quiet spell asks the peer for a sign of life (it answers
  // every probe), which also keeps a NAT's mapping open on a still screen.
  if (relay && now - *last_sent >= times.relay_keepalive_ms) {
    send_probe(host, port, true);
    *last_sent = now;
  }
  if (now - last_udp_receive_ms_ >= times.keepalive_ms && now - *last_sent >= times.keepalive_ms) {
    send_probe(host, port, false);
    *last_sent = now;
  }
}

void Link::udp_idle_step(uint64_t epoch) {
  const int64_t now = now_ms();
  reassembly_.set_rtt_ms(rtt_ms_);
  reassembly_.tick(&udp_completed_, &udp_requests_, now);
  udp_deliver(epoch);
  if (stream_used_) {
    {
      // The socket was found empty (or a long burst was cut): one
      // acknowledgement covers every segment read since the last one.
      std::lock_guard<std::mutex> lock(stream_mutex_);
      stream_.end_burst();
    }
    stream_deliver(epoch);
    stream_pump(now);
  }
}

bool Link::on_udp_thread() const { return t_udp_link == this; }

void Link::udp_take_acks(int wait_ms) {
  SOCKET s = 0;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    s = udp_socket_;
  }
  if (!s) {
    Sleep(static_cast<DWORD>(wait_ms));
    return;
  }
  uint8_t buffer[kUdpBufferBytes];
  std::string host;
  uint16_t port = 0;
  int error = 0;
  const int n = g_udp_receive.load()(s, buffer, sizeof buffer, &host, &port, wait_ms, &error);
  if (n < 0 && !icmp_error(error)) Sleep(kUdpErrorPauseMs);
  if (n <= 0) return;
  std::vector<uint8_t>& plain = udp_plain_;
  if (!session_.open_datagram(buffer, static_cast<size_t>(n), &plain)) return;
  if (plain.size() >= kStreamHeaderBytes && std::memcmp(plain.data(), "KVS1", 4) == 0) {
    // Only the acknowledgement counts now: the link closes right after, so
    // data the peer sent along is not delivered (the peer sees it unacknowledged).
    StreamSegmentHeader segment;
    if (!parse_stream_segment(plain.data(), plain.size(), &segment)) return;
    std::lock_guard<std::mutex> lock(stream_mutex_);
    stream_.on_ack(segment, now_ms());
    return;
  }
  MediaHeader header;
  if (read_media_header(plain.data(), plain.size(), &header) && header.magic == kMediaMagic &&
      (header.flags == kFlagProbe || header.flags == kFlagAnswer)) {
    udp_on_probe(header.flags == kFlagAnswer, host, port);
  }
}

void Link::udp_loop(uint64_t epoch) {
  t_udp_link = this;
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  last_udp_receive_ms_ = now_ms();
  icmp_unreachable_ = 0;
  NatProbeState nat;
  int64_t last_keepalive = 0;
  int errors = 0;
  // Under Wine every socket call is a round trip to the wine server, so the
  // thread asks whether anything came (and waits for it) only once the last
  // receive found the socket empty; a burst is read one call per datagram and
  // handled as a whole when it ends.
  bool drained = true;
  int burst = 0;
  std::vector<uint8_t> buffer(kUdpBufferBytes);
  while (alive(epoch)) {
    SOCKET s = 0;
    std::string server, relay;
    uint16_t server_port = 0, relay_port = 0;
    {
      std::lock_guard<std::mutex> lock(udp_mutex_);
      s = udp_socket_;
      server = reflexive_host_;
      server_port = reflexive_port_;
      relay = udp_relay_host_;
      relay_port = udp_relay_set_ ? udp_relay_port_ : 0;
    }
    if (!s) break;
    const int64_t now = now_ms();
    if (udp_path_gone(now, epoch)) return;
    if (!udp_up_) {
      nat_tick(nat, now);
    } else {
      udp_keepalive(now, &last_keepalive);
    }

    std::string host;
    uint16_t port = 0;
    int error = 0;
    const int n = g_udp_receive.load()(s, buffer.data(), static_cast<int>(buffer.size()), &host, &port,
                                       drained ? kUdpWaitMs : kUdpNoWait, &error);
    if (n < 0 && !icmp_error(error)) {
      if (++errors > kMaxUdpErrorsInRow) {
        udp_up_ = false;
        LOG_WARN("udp socket failing, media falls back to TCP");
        // Control that moved onto the stream cannot come back to TCP.
        if (switched_ || peer_switched_) fail_link(epoch);
        break;
      }
      drained = true;
      Sleep(kUdpErrorPauseMs);
      continue;
    }
    errors = 0;
    if (n <= 0) {
      if (error == WSAECONNRESET) ++icmp_unreachable_;
      drained = true;
      burst = 0;
      udp_idle_step(epoch);
      continue;
    }
    drained = false;
    if (only_relay() && !(host == server && port == server_port) && !(relay_port && host == relay && port == relay_port)) {
      continue;
    }
    bytes_received_ += static_cast<uint64_t>(n);
    if (udp_drop_test()) continue;
    udp_on_datagram(buffer.data(), static_cast<size_t>(n), host, port, epoch);
    // A peer that keeps the socket full still gets its acknowledgements,
    // resend requests and time-outs.
    if (++burst >= kMaxBurstDatagrams) {
      burst = 0;
      udp_idle_step(epoch);
    }
  }
}

}  // namespace kelvaron
