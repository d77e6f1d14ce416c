// Taking a relayed session off the relay's TCP connection: the TCP punch
// (both ends learn their public TCP address from the relay, swap it in
// TcpPunch messages and connect at the same time; the controller then moves
// the session onto the direct connection) and the UDP relay (a pair of
// tickets from the relay, one for this link and one sent to the controller,
// so that media can travel as datagrams through the relay).
//
// Everything here runs on the serving thread; the punch attempt and the
// ticket request do their waiting on threads of their own.
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/net/Net.h"
#include "core/net/Proxy.h"
#include "engine/host/HostEngine.h"
#include "engine/host/PunchTarget.h"

namespace kelvaron {

std::string punch_candidate_text(const std::string& host, uint16_t port) {
  return build_offer_text({Endpoint{host, port}});
}

void HostEngine::reset_punch() {
  punch_.reset();
  punch_sent_ = false;
  punch_peer_known_ = false;
  punch_peer_ = Endpoint{};
  punch_deadline_ = 0;
}

void HostEngine::on_tcp_punch(const Packet& packet) {
  if (!relayed_route_ || !(session_flags_.load() & kHelloTcpPunch)) return;
  if (packet.payload.size() > kPunchTextBytes) return;
  const std::vector<Endpoint> candidates =
      parse_peer_candidates(std::string(packet.payload.begin(), packet.payload.end()));
  if (candidates.empty()) return;
  punch_peer_ = candidates.front();
  punch_peer_known_ = true;
  if (!punch_) {
    if (current_proxy().active()) {
      LOG_INFO("tcp punch: the controller asks for a direct TCP connection, skipped (behind a proxy)");
      return;
    }
    LOG_INFO("tcp punch: the controller asks for a direct TCP connection");
    punch_ = TcpPunch::create();
    std::string relay;
    {
      std::lock_guard<std::mutex> lock(relay_mutex_);
      relay = relay_in_use_;
    }
    punch_->start(relay);
    return;
  }
  if (punch_sent_) punch_connect();
}

void HostEngine::punch_connect() {
  const TcpPunch::Result own = punch_->result();
  if (!punch_target_allowed(punch_peer_.host, own.public_address)) {
    LOG_WARN("tcp punch: the controller's address is not one a punch may dial from here, not connecting");
    return;
  }
  punch_->connect_to(punch_peer_);
}

void HostEngine::tcp_punch_step() {
  if (!punch_ || punch_sent_ || !punch_->query_finished()) return;
  punch_sent_ = true;
  const TcpPunch::Result result = punch_->result();
  if (!result.public_address_known) return;
  const std::string text = punch_candidate_text(result.public_address, result.public_port);
  if (text.empty()) return;
  Packet message;
  message.type = static_cast<uint32_t>(PacketType::TcpPunch);
  message.payload.assign(text.begin(), text.end());
  link_->send(std::move(message));
  if (punch_peer_known_) punch_connect();
}

void HostEngine::move_to_punched_tcp() {
  if (!punch_) return;
  LOG_INFO("tcp punch: the controller moves the session onto the direct TCP connection");
  punch_deadline_ = now_ms() + kPunchHandOverMs;
  link_->close();
}

bool HostEngine::punch_handover_step() {
  const int64_t deadline = punch_deadline_.load();
  if (deadline == 0) return false;
  if (punch_) {
    const SOCKET s = punch_->take_socket();
    if (s) {
      reset_punch();
      if (!link_->adopt(s, false, false, std::string())) close_socket(s);
      return true;
    }
  }
  if (now_ms() >= deadline || !punch_ || punch_->connect_finished()) {
    LOG_INFO("tcp punch: nothing to hand over, the controller will come back through the server");
    reset_punch();
  }
  return false;
}

void HostEngine::udp_relay_step() {
  const int64_t now = clock();
  const uint32_t flags = session_flags_.load();
  if (udp_wait_deadline_ == 0) {
    if (udp_job_) {
      if (!udp_job_->done.load()) return;
      const std::unique_ptr<UdpRelayJob> job = std::move(udp_job_);
      if (!job->ok) {
        LOG_INFO("udp relay: not available (%s), media stays on TCP", job->error.c_str());
      } else if (!link_->udp_up()) {
        link_->set_udp_relay(job->relay_address, job->tickets.port, job->tickets.host_ticket.data());
        link_->send(make_udp_relay_ticket(job->tickets.port, job->tickets.controller_ticket));
        udp_wait_deadline_ = now + kUdpRelayWaitMs;
        LOG_INFO("udp relay: got tickets, the controller gets its own; punching through %s:%u",
                 job->relay_address.c_str(), static_cast<unsigned>(job->tickets.port));
      }
      return;
    }
    if (session_token_.empty() || !decision_.admitted || !relayed_route_ || !(flags & kHelloUdpRelay) ||
        link_->udp_up())
      return;
    // A direct path may still come up by itself; the relay is the fallback.
    if ((flags & kHelloP2p) && !p2p_.gave_up()) return;
    if (current_proxy().active()) {
      // Datagrams would go around the proxy, just as a punched connection would.
      LOG_INFO("udp relay: behind a proxy, no UDP relay tickets asked for");
      session_token_.clear();
      return;
    }
    LOG_INFO("udp relay: asking %s for tickets", session_relay_.c_str());
    udp_job_ = start_udp_relay_job(session_relay_, session_token_);
    session_token_.clear();
    return;
  }
  if (link_->udp_up()) {
    udp_wait_deadline_ = 0;
  } else if (now >= udp_wait_deadline_) {
    udp_wait_deadline_ = 0;
    link_->clear_peer_candidates();
    LOG_INFO("udp relay: nothing came through the relay, media stays on TCP");
  }
}

}  // namespace kelvaron
