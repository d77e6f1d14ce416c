/*
 * Drives a session's attempt at a direct UDP path as a small state machine, and converts candidate
 * lists to text and back. After start, repeated tick calls wait for the public address, call
 * offer, and then watch the clock until UDP is up or the attempt is dropped. The waiting and the
 * give-up time share phase_start_ms_, which offer and the retry reset. on_candidates works beside
 * this in whatever phase, as long as enabled_ is set.
 */
#include "engine/p2p/P2pNegotiator.h"

#include <algorithm>

#include "core/link/Link.h"
#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/link/Packet.h"
#include "core/base/Text.h"
#include "core/link/UdpPath.h"

namespace kelvaron {

namespace {

// Compares the host as text, so two spellings of one IPv6 address count as different.
bool same(const Endpoint& a, const Endpoint& b) { return a.host == b.host && a.port == b.port; }

bool ipv6_only() {
  static const bool on = get_env("KELVARON_P2P_IPV6_ONLY") == "1";
  return on;
}


}  // namespace

std::string build_offer_text(const std::vector<Endpoint>& candidates) {
  std::string text;
  std::vector<Endpoint> written;
  for (const Endpoint& c : candidates) {
    if (written.size() >= kMaxOfferLines) break;
    if (c.port == 0 || c.host.empty()) continue;
    if (std::any_of(written.begin(), written.end(), [&](const Endpoint& w) { return same(w, c); })) continue;
    // An IPv6 host holds colons itself, so brackets keep the port separable: host a::1 with port
    // 5000 becomes [a::1]:5000.
    std::string line = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
    line += ":" + std::to_string(c.port) + "\n";
    // Stops at the first line that does not fit, so a line is never cut and earlier candidates win
    // over later ones.
    if (text.size() + line.size() > kMaxOfferBytes) break;
    text += line;
    written.push_back(c);
  }
  return text;
}

std::vector<Endpoint> parse_peer_candidates(const std::string& text) {
  std::vector<Endpoint> out;
  size_t begin = 0;
  while (begin <= text.size() && out.size() < kMaxOfferLines) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    Endpoint e;
    if (parse_host_port(text.substr(begin, end - begin), &e, nullptr, 0) && e.port != 0 &&
        std::none_of(out.begin(), out.end(), [&](const Endpoint& k) { return same(k, e); })) {
      out.push_back(e);
    }
    begin = end + 1;
  }
  return out;
}

// A relay text that does not parse leaves reflexive_port_ at 0, and tick then offers without
// waiting for a public address.
void P2pNegotiator::start(const std::string& relay_server, bool enabled, int64_t now) {
  *this = P2pNegotiator{};
  enabled_ = enabled;
  phase_start_ms_ = now;
  Endpoint e;
  if (parse_host_port(relay_server, &e, nullptr, kDefaultRelayPort)) {
    reflexive_host_ = e.host;
    reflexive_port_ = e.port;
  }
}

void P2pNegotiator::tick(Link& link, int64_t now) {
  if (!enabled_) return;
  if (link.udp_port() == 0) {
    offered_ = true;
    return;
  }
  if (link.udp_up()) return;

  // One retry per session: an offer at 1000 ms is given up at 2500 and tried again at 22500;
  // retried_ then makes the next give-up final.
  if (gave_up_) {
    if (!retried_ && retry_at_ms_ != 0 && now >= retry_at_ms_) {
      gave_up_ = false;
      retried_ = true;
      offered_ = false;
      phase_start_ms_ = now;
      if (reflexive_port_ != 0 && link.reflexive_set()) {
        link.renew_public_query();
        LOG_INFO("p2p: not up yet, probing public address again");
      }
    }
    return;
  }

  if (offered_) {
    if (now - phase_start_ms_ >= kP2pGiveUpMs) {
      gave_up_ = true;
      retry_at_ms_ = now + kP2pRetryMs;
      link.clear_peer_candidates();
      LOG_INFO("p2p: not through after %lld ms, staying on TCP", static_cast<long long>(kP2pGiveUpMs));
    }
    return;
  }

  if (reflexive_port_ != 0 && !reflexive_started_) {
    link.set_reflexive_server(reflexive_host_, reflexive_port_);
    reflexive_started_ = true;
  }
  // Waits count from the phase start: with no address by 800 ms the offer goes out without it; an
  // address at 700 ms with NAT probing unfinished holds it until 1200 ms at the latest.
  if (reflexive_port_ != 0) {
    const int64_t waited = now - phase_start_ms_;
    Endpoint pub;
    if (link.public_address(&pub)) {
      if (!link.nat_probing_done() && waited < kP2pWaitPredictionMs) return;
    } else if (waited < kP2pWaitPublicMs) {
      return;
    }
  }
  offer(link, now);
  // offer leaves offered_ false when it has no candidate, so each tick tries again until 3200 ms.
  // The clock is not reset here, so the next tick without UDP gives up at once.
  if (!offered_ && now - phase_start_ms_ >= kP2pOfferPhaseMs) offered_ = true;
}

void P2pNegotiator::offer(Link& link, int64_t now) {
  const bool v6_only = ipv6_only();
  Endpoint pub;
  const bool public_known = link.public_address(&pub);
  uint16_t predicted = 0;
  const bool prediction = link.predicted_peer_port(&predicted);
  const std::string v6 = link.udp_dual_stack() ? public_ipv6_source() : std::string();
  const uint16_t port = link.udp_port();

  // Order is priority, since build_offer_text cuts the tail: public address, predicted port, IPv6,
  // then local addresses.
  std::vector<Endpoint> candidates;
  bool public_offered = false;
  if (!v6_only && public_known) {
    candidates.push_back(pub);
    public_offered = true;
  }
  if (!v6_only && prediction && public_known) candidates.push_back(Endpoint{pub.host, predicted});
  if (!v6.empty()) candidates.push_back(Endpoint{v6, port});
  if (!v6_only) {
    for (const std::string& a : local_ipv4_addresses()) candidates.push_back(Endpoint{a, port});
  }

  const std::string text = build_offer_text(candidates);
  if (text.empty()) return;
  link.send(make_p2p_offer(text));
  offered_ = true;
  phase_start_ms_ = now;
  const char* first = "";
  const char* second = "";
  if (v6_only) {
    first = " (IPv6 only)";
  } else {
    first = public_offered ? " (incl. public address)" : " (local only)";
    if (!v6.empty()) second = " + IPv6";
  }
  // Counts what the text really holds, as duplicates and candidates past the limits were left out
  // of it.
  LOG_INFO("p2p: offered %zu candidate(s)%s%s", parse_peer_candidates(text).size(), first, second);
}

void P2pNegotiator::on_candidates(Link& link, const std::string& payload) {
  // A session that does not want P2P (the device is set to relay only) takes
  // no candidates either: the peer's offer alone must not open a direct path.
  if (!enabled_) return;
  const std::vector<Endpoint> candidates = parse_peer_candidates(payload);
  for (const Endpoint& c : candidates) link.add_peer_candidate(c.host, c.port);
  if (!candidates.empty() && !candidates_logged_) {
    candidates_logged_ = true;
    LOG_INFO("p2p: got %zu peer candidate(s), punching", candidates.size());
  }
}

}  // namespace kelvaron
