// Path upgrades of a session the relay server connected: the start of the
// direct UDP negotiation, a UDP path through the relay's UDP service with the
// ticket the host obtained, and the TCP punch, whose connected socket the
// whole session then moves onto. Engine thread only.
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/net/Net.h"
#include "core/net/Proxy.h"
#include "engine/session/EngineClock.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// Moves a relayed session onto better paths, driven by ticks from the engine loop once the host
// has admitted this side. The UDP negotiation goes first; when it gives up, a TCP punch is
// started, and a relay ticket from the host can give media a UDP path. A punched socket is parked
// in punched_socket_ while the old link winds down. The next connection then resumes on it through
// resume_on_punched_socket.
constexpr uint16_t kRelayDefaultPort = 7443;

}  // namespace

// Writes one host:port line per address, with brackets around a host that contains colons so the
// port stays distinguishable. Repeated lines are skipped. A line that would pass the size limit
// ends the list, so no line is cut in half.
std::string tcp_punch_candidates(const std::vector<Endpoint>& addresses) {
  std::string text;
  std::vector<std::string> seen;
  for (const Endpoint& e : addresses) {
    if (seen.size() >= kMaxPunchCandidates) break;
    const bool v6 = e.host.find(':') != std::string::npos;
    const std::string line = (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port) + "\n";
    if (std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
    if (text.size() + line.size() > kMaxPunchText) break;
    seen.push_back(line);
    text += line;
  }
  return text;
}

void SessionEngine::close_punched_socket() {
  if (punched_socket_ != 0) {
    closesocket(punched_socket_);
    punched_socket_ = 0;
  }
}

void SessionEngine::reset_path_upgrades() {
  punch_.reset();
  punch_announced_ = false;
  relay_ticket_ = false;
  relay_port_ = 0;
  relay_token_.fill(0);
  relay_deadline_ = 0;
  proxy_used_ = current_proxy().active();
  no_tcp_punch_ = get_env("KELVARON_NO_TCP_PUNCH") == "1";
  host_tcp_known_ = false;
  host_tcp_address_ = Endpoint{};
}

void SessionEngine::on_tcp_punch(const Packet& p) {
  const std::vector<Endpoint> candidates = parse_peer_candidates(std::string(p.payload.begin(), p.payload.end()));
  if (candidates.empty()) {
    LOG_WARN("tcp punch: the host's message (%zu bytes) names no address to connect to, ignored", p.payload.size());
    return;
  }
  host_tcp_address_ = candidates.front();
  host_tcp_known_ = true;
  // If this side has not announced itself yet, the address is only kept, and tcp_punch_tick
  // connects to it after the announcement.
  if (punch_ && punch_announced_) punch_->connect_to(host_tcp_address_);
}

void SessionEngine::on_relay_ticket(const Packet& p) {
  if (p.payload.size() != kRelayTicketMessageBytes) return;
  // The exact size check above makes these reads valid. The port has its high byte first: 0x1F,
  // 0x90 gives 8080. The remaining bytes are the token, so relay_token_ needs room for the message
  // size less two.
  const uint16_t port = static_cast<uint16_t>((p.payload[0] << 8) | p.payload[1]);
  if (port == 0) return;
  relay_port_ = port;
  std::copy(p.payload.begin() + 2, p.payload.end(), relay_token_.begin());
  relay_ticket_ = true;
  // A new ticket ends the wait for an earlier attempt, so the next udp_relay_tick can take it up.
  relay_deadline_ = 0;
}

bool SessionEngine::udp_direct() const { return link_->udp_up() && !link_->via_udp_relay(); }

void SessionEngine::tcp_punch_tick() {
  if (no_tcp_punch_ || !via_relay_.load() || relay_only_ || proxy_used_ ||
      !(host_caps_.load() & kHostCapTcpPunch))
    return;
  if (udp_direct()) return;
  if (!punch_) {
    if (!p2p_.gave_up()) return;
    LOG_INFO("tcp punch: UDP did not get through, trying a direct TCP connection");
    punch_ = TcpPunch::create();
    punch_->start(relay_endpoint_);
    return;
  }
  // Runs once per punch, even if the query found no public address; in that case nothing is
  // announced and no connection is started here.
  if (!punch_announced_ && punch_->query_finished()) {
    punch_announced_ = true;
    const TcpPunch::Result own = punch_->result();
    if (own.public_address_known) {
      Packet announce;
      announce.type = static_cast<uint32_t>(PacketType::TcpPunch);
      const std::string text = tcp_punch_candidates({Endpoint{own.public_address, own.public_port}});
      announce.payload.assign(text.begin(), text.end());
      link_->send(std::move(announce));
      if (host_tcp_known_) punch_->connect_to(host_tcp_address_);
    }
  }
  const SOCKET socket = punch_->take_socket();
  if (socket != 0 && socket != INVALID_SOCKET) {
    LOG_INFO("tcp punch: moving the session onto the direct TCP connection");
    close_punched_socket();
    punched_socket_ = socket;
    // Sent as the last message on the old link. When serve() returns, attempt_loop finds
    // punched_socket_ set and switches without the usual pause.
    link_->send_last(make_control(ControlKind::TcpPunchMove, 0));
  }
}

void SessionEngine::udp_relay_tick() {
  // A set deadline means an attempt is under way: UDP coming up ends it as a success, and running
  // out of time withdraws the candidates.
  if (relay_deadline_ != 0) {
    if (link_->udp_up()) {
      relay_deadline_ = 0;
    } else if (relay_deadline_ < engine_now()) {
      relay_deadline_ = 0;
      link_->clear_peer_candidates();
      LOG_INFO("udp relay: nothing came through the relay, media stays on TCP");
    }
    return;
  }
  if (!relay_ticket_) return;
  if (link_->udp_up() || !via_relay_.load() || proxy_used_) {
    // Behind a proxy the media stays with the proxied connection.
    relay_ticket_ = false;
    return;
  }
  if (p2p_.enabled() && !p2p_.gave_up()) return;  // the negotiation still tries
  // Spent before the address is resolved, so a failed lookup is not repeated on every tick.
  relay_ticket_ = false;
  Endpoint relay;
  ResolveError error = ResolveError::None;
  std::string address;
  if (parse_host_port(relay_endpoint_, &relay, &error, kRelayDefaultPort)) address = resolve_ipv4(relay.host);
  if (address.empty()) {
    LOG_INFO("udp relay: cannot resolve the relay, media stays on TCP");
    return;
  }
  link_->set_udp_relay(address, relay_port_, relay_token_.data());
  relay_deadline_ = engine_now() + kRelayAttemptMs;
  LOG_INFO("udp relay: the host set it up, punching through %s:%u", address.c_str(), relay_port_);
}

bool SessionEngine::resume_on_punched_socket(SOCKET socket, const std::string& password) {
  std::string accepted;
  std::string confirmed;
  {
    std::lock_guard<std::mutex> lock(engine_mutex);
    seen_fingerprint_.clear();
    accepted = accepted_identity_;
    confirmed = confirmed_identity_;
  }
  vouch_mismatch_ = false;
  link_->set_probe_only(false);
  link_->set_password(password);
  // Whoever answers on the punched socket must be the host the relayed
  // session verified.
  const std::string expected = host_fingerprint_;
  install_peer_verdict(accepted, confirmed, first_identity_confirmed_.load(), expected, true);
  if (expected.empty() || !link_->connect_over(socket, false)) {
    // With no fingerprint from the relayed session there is nothing to check the peer against, so
    // the move is refused. connect_over was then never given the socket, which has to be closed
    // here.
    if (expected.empty()) closesocket(socket);
    vouch_mismatch_ = false;
    link_teardown();
    return false;
  }
  LOG_INFO("tcp punch: the session now runs on the direct TCP connection to %s", link_->peer_label().c_str());
  on_connected(false);
  return true;
}

}  // namespace kelvaron
