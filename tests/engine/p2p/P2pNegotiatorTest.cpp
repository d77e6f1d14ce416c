// The P2P negotiation driving a real relayed link: when it offers, what the
// offer holds, when it gives up and its one retry. The negotiator takes the
// time from the test; the link learns its public address for real from a
// public-address server of the UDP bench.
#include <gtest/gtest.h>

#include "support/RelayedPair.h"
#include "core/net/Net.h"
#include "core/base/Text.h"
#include "engine/p2p/P2pNegotiator.h"
#include "support/LogCapture.h"

using namespace kelvaron;
using kvtest::RelayedPair;
using kvtest::UdpLab;
using kvtest::wait_until;

namespace {

// Picks the offers out of mixed traffic and returns each payload as text, in order of arrival.
std::vector<std::string> offers_in(const std::vector<Packet>& all) {
  std::vector<std::string> out;
  for (const Packet& m : all) {
    if (m.type == static_cast<uint32_t>(PacketType::P2pOffer)) out.emplace_back(m.payload.begin(), m.payload.end());
  }
  return out;
}

}  // namespace

TEST(P2pNegotiator, OffersThePublicAddressFirstOnceTheServerAnswered) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  const Link::UdpTimes times = kvtest::quick_times();
  RelayedPair pair(&times);
  ASSERT_TRUE(pair.ok);
  const UdpLab::Reflector server = UdpLab::reflector();
  P2pNegotiator n;
  // The local test server stands in the relay's place; the port of this address is also the one
  // used for the public-address query.
  n.start("127.0.0.1:" + std::to_string(server.port), true, now_ms());
  EXPECT_EQ(n.reflexive_port(), server.port);
  // Uses the real clock, because the answer travels over a real socket and its arrival cannot be
  // set by the test.
  ASSERT_TRUE(wait_until([&] {
    n.tick(pair.controller, now_ms());
    return n.offered();
  }));
  ASSERT_TRUE(pair.controller.public_address(nullptr));
  // The offer is read at the other end of the relayed link, so this also shows that it was sent
  // and not just marked as offered.
  const auto all = kvtest::drain_until(pair.host, [](auto& a) { return !offers_in(a).empty(); });
  const auto offers = offers_in(all);
  ASSERT_EQ(offers.size(), 1u);
  const auto candidates = parse_peer_candidates(offers[0]);
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates[0].host, "127.0.0.1");
  // Nothing translates addresses on the loopback, so the public port equals the socket's own port.
  // It would differ if the query had left from another socket.
  EXPECT_EQ(candidates[0].port, pair.controller.udp_port()) << "the server saw the link's own socket";
  EXPECT_GT(log.count("(incl. public address)"), 0u) << log.text();
  EXPECT_GT(log.count("p2p: offered " + std::to_string(candidates.size()) + " candidate(s)"), 0u) << log.text();
  UdpLab::close(server.id);
}

TEST(P2pNegotiator, WaitsForTheServerThenGivesUpAndRetriesOnce) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  const Link::UdpTimes times = kvtest::quick_times();
  RelayedPair pair(&times);
  ASSERT_TRUE(pair.ok);
  // Takes queries but never answers, so only the passing of time moves the negotiation on. The
  // time is the test's own number, which lets each limit be checked to the millisecond.
  const UdpLab::Reflector silent = UdpLab::reflector("silent=1");
  // A machine without a local IPv4 address has nothing to offer at 800 ms, so the test follows one
  // of two timelines.
  const bool has_local = !local_ipv4_addresses().empty();
  const int64_t t0 = 1000000;
  P2pNegotiator n;
  n.start("127.0.0.1:" + std::to_string(silent.port), true, t0);
  n.tick(pair.controller, t0);
  EXPECT_TRUE(pair.controller.reflexive_set());
  n.tick(pair.controller, t0 + 799);
  EXPECT_FALSE(n.offered()) << "no public address yet: waits 800 ms";
  // The wait ends at exactly 800 ms, and the offer then goes out with the local addresses alone.
  n.tick(pair.controller, t0 + 800);
  int64_t offered_at = t0 + 800;
  if (!has_local) {
    // Nothing to offer: the phase ends 3200 ms after its start.
    EXPECT_FALSE(n.offered());
    n.tick(pair.controller, t0 + 3199);
    EXPECT_FALSE(n.offered());
    n.tick(pair.controller, t0 + 3200);
    offered_at = t0;
  } else {
    EXPECT_GT(log.count("(local only)"), 0u) << log.text();
  }
  ASSERT_TRUE(n.offered());

  // Gives the link a candidate that giving up has to remove; otherwise the zero count below would
  // hold from the start.
  pair.controller.add_peer_candidate("127.0.0.1", 9);
  n.tick(pair.controller, offered_at + 1499);
  EXPECT_FALSE(n.gave_up());
  // With a local address the offer went out at 1000800, so the limit is reached at 1002300 and the
  // retry is due at 1022300.
  n.tick(pair.controller, offered_at + 1500);
  EXPECT_TRUE(n.gave_up());
  EXPECT_EQ(pair.controller.peer_candidate_count(), 0u) << "the candidates go";
  EXPECT_GT(log.count("p2p: not through after 1500 ms, staying on TCP"), 0u) << log.text();

  // One retry 20 s later, with a fresh public-address query.
  const int64_t retry = offered_at + 1500 + 20000;
  n.tick(pair.controller, retry - 1);
  EXPECT_TRUE(n.gave_up());
  n.tick(pair.controller, retry);
  // The retry starts the phase afresh: both marks are cleared, and retried() remembers that the
  // one chance is used.
  EXPECT_FALSE(n.gave_up());
  EXPECT_TRUE(n.retried());
  EXPECT_FALSE(n.offered());
  EXPECT_EQ(log.count("p2p: not up yet, probing public address again"), 1u);
  // ... which also runs out, and then for good.
  for (int64_t t = retry; t <= retry + 3200 + 1500 + 30000; t += 100) n.tick(pair.controller, t);
  // The loop ran 34700 ms past the retry. The second attempt ends within 4700 ms, and the rest is
  // longer than the 20 s pause, so another retry would have shown in the log count.
  EXPECT_TRUE(n.gave_up());
  EXPECT_EQ(log.count("p2p: not through after 1500 ms, staying on TCP"), 2u);
  EXPECT_EQ(log.count("p2p: not up yet, probing public address again"), 1u);
  UdpLab::close(silent.id);
}

TEST(P2pNegotiator, ALinkWithoutUdpEndsTheNegotiationAtOnce) {
  Link idle;  // no connection, no UDP socket
  P2pNegotiator n;
  n.start("relay.invalid", true, 5);
  n.tick(idle, 5);
  // Here offered() means that the offer phase is over, not that anything was sent: the link has no
  // way to send it.
  EXPECT_TRUE(n.offered());
  EXPECT_EQ(n.reflexive_port(), 7443) << "the relay's default port";
  P2pNegotiator off;
  off.start("", false, 5);
  off.tick(idle, 5);
  // With P2P off, the same tick on the same link does not even mark the phase as over.
  EXPECT_FALSE(off.offered());
}

TEST(P2pNegotiator, CandidatesReachTheLinkOnlyWhenP2pIsWanted) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  P2pNegotiator relay_only;
  relay_only.start("", false, 0);
  relay_only.on_candidates(pair.controller, "127.0.0.1:5000\n");
  EXPECT_EQ(pair.controller.peer_candidate_count(), 0u) << "a device set to relay only takes none";

  P2pNegotiator n;
  n.start("", true, 0);
  // The line without an address and port is skipped, so this message adds two. The next one adds
  // to them instead of replacing them, which makes three.
  n.on_candidates(pair.controller, "127.0.0.1:5000\n127.0.0.2:5001\nnonsense\n");
  n.on_candidates(pair.controller, "127.0.0.3:5002\n");
  EXPECT_EQ(pair.controller.peer_candidate_count(), 3u);
  EXPECT_EQ(log.count("p2p: got 2 peer candidate(s), punching"), 1u) << log.text();
  EXPECT_EQ(log.count("peer candidate(s), punching"), 1u) << "logged once";
  pair.controller.clear_peer_candidates();
}

TEST(P2pNegotiator, DoesNothingOnceTheUdpPathIsUp) {
  REQUIRE_LAB();
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  const UdpLab::Pair lab = UdpLab::pair();
  ASSERT_TRUE(pair.up_through(lab));
  P2pNegotiator n;
  // P2P is wanted and a server is named, so only the working UDP path can keep the negotiator
  // quiet.
  n.start("127.0.0.1:1", true, 0);
  // 40 s of ticks cover the 800 ms wait, the 1500 ms limit and the 20 s retry pause.
  for (int64_t t = 0; t < 40000; t += 100) n.tick(pair.controller, t);
  EXPECT_FALSE(n.offered());
  EXPECT_FALSE(n.gave_up());
  EXPECT_FALSE(pair.controller.reflexive_set());
  UdpLab::close(lab.id);
}
