// Media over UDP on the sending side: numbering, fragmenting and sealing a
// message, the history kept for resends and serving resend requests; and the
// reset of a link's UDP state. The UDP path (probes, the UDP thread) drives
// these once it is up; until then udp_up_ stays clear and media go over TCP.
#include <atomic>
#include <cstring>
#include <utility>

#include "core/link/Link.h"
#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

int real_udp_send(SOCKET socket, const void* data, int length, const std::string& host, uint16_t port) {
  return udp_send_to(socket, data, length, host, port);
}

// Atomic, so a test can swap the sender while other threads are sending; each send loads the
// pointer once.
std::atomic<UdpSendFn> g_udp_send{real_udp_send};

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_udp_send_for_tests(UdpSendFn fn) { g_udp_send = fn ? fn : real_udp_send; }
#endif

// Returns the sender's result, or 0 without a socket or with an empty datagram. The callers here
// take 0 or less as not sent.
int Link::udp_send(SOCKET socket, const std::vector<uint8_t>& datagram, const std::string& host, uint16_t port) {
  if (!socket || datagram.empty()) return 0;
  std::array<uint8_t, kUdpRelayHeaderBytes> header{};
  bool framed = false;
  {
    // The relay fields are copied under udp_mutex_, which is released before the send. The two
    // mutexes are never held together here, so a slow send doesn't hold up a thread that only
    // needs the addresses.
    std::lock_guard<std::mutex> lock(udp_mutex_);
    framed = udp_relay_set_ && datagram.size() <= kMaxRelayedDatagram && host == udp_relay_host_ &&
             port == udp_relay_port_;
    if (framed) header = udp_relay_header_;
  }
  if (!framed) {
    std::lock_guard<std::mutex> lock(udp_send_mutex_);
    return g_udp_send.load()(socket, datagram.data(), static_cast<int>(datagram.size()), host, port);
  }
  // Header and datagram share one buffer because each send call makes one datagram.
  std::vector<uint8_t> framed_datagram(header.size() + datagram.size());
  std::memcpy(framed_datagram.data(), header.data(), header.size());
  std::memcpy(framed_datagram.data() + header.size(), datagram.data(), datagram.size());
  std::lock_guard<std::mutex> lock(udp_send_mutex_);
  return g_udp_send.load()(socket, framed_datagram.data(), static_cast<int>(framed_datagram.size()), host, port);
}

bool Link::udp_send_media(const Packet& message) {
  SOCKET socket = 0;
  std::string host;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    socket = udp_socket_;
    host = peer_udp_host_;
    port = peer_udp_port_;
  }
  if (!socket || !udp_up_ || !session_.ready() || host.empty() || port == 0) return false;

  const size_t counter = static_cast<size_t>(frame_counter_of(message.type));
  // Both numbers are worked out first and stored only after fragmenting succeeds, so a message
  // that can't be split uses up neither.
  const uint16_t frame = next_frame_number(frame_numbers_[counter]);
  const uint32_t number = next_message_number_;
  std::vector<std::vector<uint8_t>> fragments;
  if (!fragment_message(message, number, frame, &fragments)) return false;
  frame_numbers_[counter] = frame;
  ++next_message_number_;

  size_t sent = 0;
  std::vector<uint8_t> datagram;
  for (const auto& plain : fragments) {
    // A failure ends the loop but not necessarily the message: if the third of ten fragments is
    // refused, sent is 2, all ten go into the history for resend requests, and the result is true.
    // Only a failure on the first fragment returns false and keeps nothing.
    if (!session_.seal_datagram(&datagram, plain.data(), plain.size())) break;
    if (udp_send(socket, datagram, host, port) <= 0) break;
    ++sent;
  }
  if (sent == 0) return false;
  history_.add(number, std::move(fragments));
  return true;
}

void Link::udp_resend(const ResendRequest& request, const UdpAddress& source) {
  SOCKET socket = 0;
  UdpAddress peer;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    socket = udp_socket_;
    peer.host = peer_udp_host_;
    peer.port = peer_udp_port_;
  }
  if (!socket) return;
  // The request's source is only passed on to the history; what comes back goes to the stored peer
  // address.
  const auto fragments = history_.take_resend(request, source, peer, now_ms());
  std::vector<uint8_t> datagram;
  for (const auto& plain : fragments) {
    // The history holds fragments unsealed, so each resend is sealed anew.
    if (!session_.seal_datagram(&datagram, plain.data(), plain.size())) break;
    if (udp_send(socket, datagram, peer.host, peer.port) <= 0) break;
  }
}

void Link::reset_udp_state() {
  // Cleared before the address, so a udp_send_media that starts after this returns false before it
  // takes any numbers.
  udp_up_ = false;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    peer_udp_host_.clear();
    peer_udp_port_ = 0;
    udp_relay_set_ = false;
    peer_candidates_.clear();
    probe_targets_.clear();
    former_peer_ = Endpoint{};
    moved_peer_ = Endpoint{};
    reflexive_set_ = false;
    public_known_ = false;
    predicted_peer_port_ = 0;
    prediction_ready_ = false;
    nat_probing_done_ = false;
    // The field is zero before the socket closes, so a second reset finds nothing to close.
    if (nat_probe_socket_) close_socket(std::exchange(nat_probe_socket_, 0));
  }
  via_udp_relay_ = false;
  // Only the UDP thread touches the window, and it is not running here.
  reassembly_.reset();
  udp_loss_permille_ = 0;
  video_loss_events_ = 0;
  messages_repaired_ = 0;
  messages_lost_ = 0;
  history_.clear();
  stream_reset();
}

}  // namespace kelvaron
