// P2P negotiation of one session: learn this side's public UDP address from
// the relay server, offer the peer the addresses at which this side can be
// reached over UDP, feed the peer's offer to the link as probe candidates,
// give up after a while (the session stays on TCP) and retry once later.
// Also the candidate text that the offer and the TCP hole punch carry.
//
// Threads: a P2pNegotiator belongs to its engine's session thread; it reads
// and writes the link's UDP addressing under the link's UDP mutex (through
// the link's own operations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/Endpoint.h"
#include "core/link/UdpPath.h"  // parse_public_answer

namespace kelvaron {

class Link;

constexpr size_t kMaxOfferLines = 8;
constexpr size_t kMaxOfferBytes = 512;
constexpr uint16_t kDefaultRelayPort = 7443;

// Negotiation timing, in ms.
constexpr int64_t kP2pWaitPublicMs = 800;        // for the public address, when none came
constexpr int64_t kP2pWaitPredictionMs = 1200;   // for the NAT measurement, once the address is known
constexpr int64_t kP2pOfferPhaseMs = 3200;       // a phase with nothing to offer ends
constexpr int64_t kP2pGiveUpMs = 1500;           // after the offer
constexpr int64_t kP2pRetryMs = 20000;           // after giving up, once

// One line per candidate, "host:port" (an IPv6 host in brackets), each ended
// by LF; duplicates, empty hosts and port 0 skipped; at most 8 lines and 512
// bytes.
std::string build_offer_text(const std::vector<Endpoint>& candidates);

// At most 8 distinct candidates with a non-zero port, in text order.
std::vector<Endpoint> parse_peer_candidates(const std::string& text);

class P2pNegotiator {
 public:
  // A session's link is up: clear everything, remember the reflexive server
  // (the relay server text, default port 7443) and start the offering phase.
  void start(const std::string& relay_server, bool enabled, int64_t now);
  // Called from the engine's session loop.
  void tick(Link& link, int64_t now);
  void offer(Link& link, int64_t now);
  // The payload of a received P2pOffer message.
  void on_candidates(Link& link, const std::string& payload);

  bool enabled() const { return enabled_; }
  bool offered() const { return offered_; }
  bool gave_up() const { return gave_up_; }
  bool retried() const { return retried_; }
  int64_t phase_start_ms() const { return phase_start_ms_; }
  int64_t retry_at_ms() const { return retry_at_ms_; }
  const std::string& reflexive_host() const { return reflexive_host_; }
  uint16_t reflexive_port() const { return reflexive_port_; }

 private:
  bool enabled_ = false;
  bool offered_ = false;
  bool candidates_logged_ = false;
  bool reflexive_started_ = false;
  bool gave_up_ = false;
  bool retried_ = false;
  int64_t phase_start_ms_ = 0;
  int64_t retry_at_ms_ = 0;
  std::string reflexive_host_;
  uint16_t reflexive_port_ = 0;
};

}  // namespace kelvaron
