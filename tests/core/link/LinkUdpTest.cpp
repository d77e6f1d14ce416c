// Two real links over loopback whose TCP connection runs through a TCP
// meeting point of the UDP bench (a stand-in for the relay server, which the
// tests can cut) and whose UDP path runs through the bench's impairment
// relays: the UDP path coming up, media over sealed datagrams, public
// addresses and the NAT's port step, the switch of control onto the reliable
// stream, and the checks that notice a path or a peer that went away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "support/LinkTestSupport.h"
#include "support/RelayedPair.h"
#include "core/link/Link.h"
#include "core/net/Net.h"
#include "core/link/StreamState.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/UdpLab.h"

using namespace kelvaron;
using kvtest::quick_times;
using kvtest::RelayedPair;
using kvtest::UdpLab;
using kvtest::video_of;
using kvtest::wait_until;

namespace {

// A File chunk whose data says which message it is.
Packet numbered_chunk(uint32_t number, size_t size) {
  std::vector<uint8_t> data(std::max<size_t>(size, 4));
  std::memcpy(data.data(), &number, 4);
  for (size_t i = 4; i < data.size(); ++i) data[i] = static_cast<uint8_t>(number + i);
  return make_file_chunk(7, uint64_t{number} * 100000, data.data(), data.size());
}

uint32_t number_of(const Packet& m) {
  // A File chunk's payload: the u64 offset, then the data.
  uint32_t n = 0xFFFFFFFFu;
  if (m.type == static_cast<uint32_t>(PacketType::File) && m.payload.size() >= 12) std::memcpy(&n, m.payload.data() + 8, 4);
  return n;
}

size_t count_type(const std::vector<Packet>& all, PacketType type) {
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Packet& m) {
    return m.type == static_cast<uint32_t>(type);
  }));
}

}  // namespace

TEST(LinkUdp, MediaGoesOverSealedDatagramsOnceTheUdpPathIsUp) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  const UdpLab::Pair lab = UdpLab::pair();

  // Before: media go over TCP, nothing passes the UDP relay.
  ASSERT_TRUE(pair.host.send(video_of(5000, 1)));
  auto got = kvtest::drain_until(pair.controller, [](auto& all) { return !all.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(UdpLab::stats(lab.id)["kv03"], 0);

  ASSERT_TRUE(pair.up_through(lab));
  // udp_up() turns true just before the line is written.
  ASSERT_TRUE(log.wait_for("media UDP up 127.0.0.1:", 2)) << log.text();
  EXPECT_EQ(log.count("media UDP up 127.0.0.1:"), 2u) << log.text();
  Endpoint peer;
  ASSERT_TRUE(pair.host.peer_udp_address(&peer));
  EXPECT_EQ(peer.port, lab.b);

  const long before = UdpLab::stats(lab.id)["kv03"];
  const Packet sent = video_of(5000, 2);
  ASSERT_TRUE(pair.host.send(Packet(sent)));
  got = kvtest::drain_until(pair.controller, [](auto& all) { return !all.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, sent.payload);
  // Five fragments of 1100 bytes at most and one parity fragment, which may
  // pass the relay after the five that sufficed have been delivered.
  EXPECT_TRUE(kvtest::wait_until([&] { return UdpLab::stats(lab.id)["kv03"] - before >= 6; }))
      << UdpLab::stats(lab.id)["kv03"] - before;
  UdpLab::close(lab.id);
}

TEST(LinkUdp, ADirectLinkProbesTheHostsTcpPortNumber) {
  kvtest::LogCapture log;
  kvtest::LinkPair pair([](Link& host, Link& controller) {
    host.set_loopback_candidates_for_tests(true);
    controller.set_loopback_candidates_for_tests(true);
  });
  ASSERT_TRUE(pair.ok);
  EXPECT_EQ(pair.controller.peer_candidate_count(), 1u);
  ASSERT_TRUE(wait_until([&] { return pair.host.link.udp_up() && pair.controller.udp_up(); }));
  Endpoint peer;
  ASSERT_TRUE(pair.controller.peer_udp_address(&peer));
  EXPECT_EQ(peer.port, pair.host.port) << "the host's UDP socket has its TCP port number";
  ASSERT_TRUE(log.wait_for("media UDP up 127.0.0.1:", 2)) << log.text();
  EXPECT_EQ(log.count("media UDP up 127.0.0.1:"), 2u) << log.text();
  const Packet sent = video_of(4000, 9);
  ASSERT_TRUE(pair.host.link.send(Packet(sent)));
  const auto got = kvtest::drain_until(pair.controller, [](auto& all) { return !all.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, sent.payload);
}

TEST(LinkUdp, PublicAddressAndNatPortStep) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  const Link::UdpTimes times = quick_times();
  RelayedPair pair(&times);
  ASSERT_TRUE(pair.ok);

  // A NAT that maps the main socket to 40000 and the probe socket to 40004.
  const UdpLab::Reflector stepping = UdpLab::reflector("base=40000 step=4");
  pair.controller.set_reflexive_server("127.0.0.1", stepping.port);
  ASSERT_TRUE(wait_until([&] { return pair.controller.nat_probing_done(); }));
  Endpoint pub;
  ASSERT_TRUE(pair.controller.public_address(&pub));
  EXPECT_EQ(pub.host, "127.0.0.1");
  EXPECT_EQ(pub.port, 40000);
  uint16_t predicted = 0;
  ASSERT_TRUE(pair.controller.predicted_peer_port(&predicted));
  EXPECT_EQ(predicted, 40008);
  EXPECT_TRUE(log.wait_for("p2p: our public UDP address is 127.0.0.1:40000")) << log.text();
  EXPECT_TRUE(log.wait_for("p2p: NAT port step 4, peer should punch 127.0.0.1:40008")) << log.text();

  // A step of 65 is no pattern: the measurement ends without a prediction.
  const UdpLab::Reflector wide = UdpLab::reflector("base=40000 step=65");
  pair.host.set_reflexive_server("127.0.0.1", wide.port);
  ASSERT_TRUE(wait_until([&] { return pair.host.nat_probing_done(); }));
  EXPECT_FALSE(pair.host.predicted_peer_port(&predicted));
  UdpLab::close(stepping.id);
  UdpLab::close(wide.id);
}

TEST(LinkUdp, ASilentPublicAddressServerGetsExactlyTwelveQueries) {
  REQUIRE_LAB();
  const Link::UdpTimes times = quick_times();
  RelayedPair pair(&times);
  ASSERT_TRUE(pair.ok);
  const UdpLab::Reflector silent = UdpLab::reflector("silent=1");
  pair.controller.set_reflexive_server("127.0.0.1", silent.port);
  const uint16_t main_port = pair.controller.udp_port();
  // Twelve from the link's socket and twelve from the measuring socket, then
  // the measurement gives up. The bench may count late on a busy machine:
  // first all 24 are waited for, then a quiet window shows no 13th comes.
  ASSERT_TRUE(wait_until([&] { return pair.controller.nat_probing_done(); }, 30000));
  auto twelve_each = [&] {
    const auto counts = UdpLab::queries(silent.id);
    return counts.size() == 2 &&
           std::all_of(counts.begin(), counts.end(), [](const auto& entry) { return entry.second >= 12; });
  };
  ASSERT_TRUE(wait_until(twelve_each, 30000)) << "queries from " << UdpLab::queries(silent.id).size() << " ports";
  Sleep(static_cast<DWORD>(times.query_ms * 10));
  const auto counts = UdpLab::queries(silent.id);
  ASSERT_EQ(counts.size(), 2u);
  for (const auto& [port, n] : counts) EXPECT_EQ(n, 12) << "from port " << port;
  EXPECT_FALSE(pair.controller.public_address(nullptr));

  // A renewed query identifier (the negotiator's one retry) asks 12 times more.
  pair.controller.renew_public_query();
  ASSERT_TRUE(wait_until([&] { return UdpLab::queries(silent.id)[main_port] >= 24; }, 30000));
  Sleep(static_cast<DWORD>(times.query_ms * 10));
  EXPECT_EQ(UdpLab::queries(silent.id)[main_port], 24);
  UdpLab::close(silent.id);
}

TEST(LinkUdp, ControlMovesToTheStreamAndOutlivesTheRelayConnection) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  const UdpLab::Pair lab = UdpLab::pair();
  ASSERT_TRUE(pair.up_through(lab));
  ASSERT_TRUE(pair.switch_both());
  // The switch flags turn true just before their lines are written.
  ASSERT_TRUE(log.wait_for("p2p: control, input and files now go over UDP as well", 2)) << log.text();
  ASSERT_TRUE(log.wait_for("p2p: peer moved control, input and files to UDP", 2)) << log.text();
  EXPECT_EQ(log.count("p2p: control, input and files now go over UDP as well"), 2u) << log.text();
  EXPECT_EQ(log.count("p2p: peer moved control, input and files to UDP"), 2u);

  // The stream's round trip reaches seconds on a loaded machine: the waits
  // are safety nets as in the stream tests.
  for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(pair.controller.send(numbered_chunk(i, 3000)));
  auto got = kvtest::drain_until(pair.host, [](auto& all) { return all.size() >= 100; }, 60000);
  ASSERT_EQ(got.size(), 100u);

  // The relay server goes away: the session carries on over UDP.
  ASSERT_TRUE(UdpLab::kill(pair.tcp.id));
  ASSERT_TRUE(log.wait_for("p2p: relay connection closed, the session goes on over UDP")) << log.text();
  for (uint32_t i = 100; i < 300; ++i) ASSERT_TRUE(pair.controller.send(numbered_chunk(i, 3000)));
  for (uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(pair.host.send(make_chat("after the relay " + std::to_string(i))));
  auto more = kvtest::drain_until(pair.host, [](auto& all) { return all.size() >= 200; }, 60000);
  got.insert(got.end(), more.begin(), more.end());
  ASSERT_EQ(got.size(), 300u);
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(number_of(got[i]), i) << "in order";
  auto chats = kvtest::drain_until(pair.controller, [](auto& all) { return all.size() >= 50; }, 60000);
  ASSERT_EQ(count_type(chats, PacketType::Chat), 50u);
  EXPECT_TRUE(pair.host.connected());
  EXPECT_TRUE(pair.controller.connected());
  UdpLab::close(lab.id);
}

TEST(LinkUdp, StreamDataWaitsForThePeersSwitchToArriveOverTcp) {
  REQUIRE_LAB();
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  const UdpLab::Pair lab = UdpLab::pair();
  ASSERT_TRUE(pair.up_through(lab));
  // The relay holds everything for a while: a message sent over TCP and the
  // UdpSwitch behind it wait there, while the stream already carries the
  // messages that follow.
  ASSERT_TRUE(UdpLab::set(pair.tcp.id, "pause=1"));
  ASSERT_TRUE(pair.controller.send(numbered_chunk(0, 500)));
  ASSERT_TRUE(wait_until([&] { return pair.controller.queued() == 0; }));
  pair.controller.enable_udp_stream(true);
  ASSERT_TRUE(wait_until([&] { return pair.controller.switched(); }));
  for (uint32_t i = 1; i <= 20; ++i) ASSERT_TRUE(pair.controller.send(numbered_chunk(i, 500)));
  ASSERT_TRUE(wait_until([&] { return pair.controller.stream_figures().backlog == 0; })) << "acknowledged";
  std::vector<Packet> early;
  pair.host.drain(&early);
  EXPECT_TRUE(early.empty()) << "nothing from the stream before the peer's switch";

  ASSERT_TRUE(UdpLab::set(pair.tcp.id, "pause=0"));
  const auto got = kvtest::drain_until(pair.host, [](auto& all) { return all.size() >= 21; });
  ASSERT_EQ(got.size(), 21u);
  for (uint32_t i = 0; i <= 20; ++i) EXPECT_EQ(number_of(got[i]), i);
  UdpLab::close(lab.id);
}

TEST(LinkUdp, StreamDeliversInOrderThroughLossReorderingAndDuplicates) {
  REQUIRE_LAB();
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  const UdpLab::Pair lab = UdpLab::pair();
  ASSERT_TRUE(pair.up_through(lab));
  ASSERT_TRUE(pair.switch_both());
  ASSERT_TRUE(UdpLab::set(lab.id, "drop=100 dup=50 jitter=15 seed=11"));
  const uint32_t n = 200;
  for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(pair.controller.send(numbered_chunk(i, 100 + (i * 7919) % 6000)));
  const auto got = kvtest::drain_until(pair.host, [&](auto& all) { return all.size() >= n; }, 60000);
  ASSERT_EQ(got.size(), n);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(number_of(got[i]), i);
  const auto s = UdpLab::stats(lab.id);
  EXPECT_GT(s.at("dropped"), 0);
  EXPECT_GT(s.at("duplicated"), 0);
  EXPECT_GT(pair.controller.stream_figures().retransmits, 0u);
  UdpLab::close(lab.id);
}

namespace {

// Refuses the next sealed datagram of a Ping's or a Pong's stream segment
// (a 68-byte segment, 104 bytes sealed), as a busy socket under Wine does.
std::atomic<int> g_refuse_pings{0};

int refusing_send(SOCKET socket, const void* data, int length, const std::string& host, uint16_t port) {
  if (length == 104) {
    int want = g_refuse_pings.load();
    while (want > 0 && !g_refuse_pings.compare_exchange_weak(want, want - 1)) {
    }
    if (want > 0) return -1;
  }
  return udp_send_to(socket, data, length, host, port);
}

}  // namespace

TEST(LinkUdp, APingWhoseSegmentTheSocketRefusedIsAnsweredBeforeAnyTimeOut) {
  REQUIRE_LAB();
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  const UdpLab::Pair lab = UdpLab::pair();
  ASSERT_TRUE(pair.up_through(lab));
  ASSERT_TRUE(pair.switch_both());
  pair.host.set_answer_pings(true);
  set_udp_send_for_tests(refusing_send);
  // Every round: the Ping's segment is refused on its first way out, then
  // the Pong's; each is a lone segment that no later acknowledgement could
  // show missing, so only the resend of what the socket refused brings the
  // answer before the stream's time-out (150 ms at the least) fires.
  for (uint32_t round = 1; round <= 4; ++round) {
    g_refuse_pings = 2;
    ASSERT_TRUE(pair.controller.send(make_control(kControlPing, round)));
    const auto got = kvtest::drain_until(pair.controller, [&](auto& all) {
      return std::any_of(all.begin(), all.end(), [&](const Packet& m) {
        uint32_t kind = 0, value = 0;
        return read_control(m, &kind, &value) && kind == kControlPong && value == round;
      });
    });
    const StreamFigures c = pair.controller.stream_figures(), h = pair.host.stream_figures();
    ASSERT_FALSE(got.empty()) << "no Pong in round " << round;
    EXPECT_EQ(g_refuse_pings.load(), 0) << "both segments were refused once";
    EXPECT_EQ(c.timeouts + h.timeouts, 0u) << "round " << round;
    EXPECT_EQ(c.refusals + h.refusals, 2u * round);
  }
  set_udp_send_for_tests(nullptr);
  UdpLab::close(lab.id);
}

namespace {

// Counts the sends that entered while another was still under way on the
// same socket: under Wine a socket that does not block refuses a datagram
// while another thread's send on it is in flight. Each send lingers a
// millisecond, so that two threads' sends would meet.
std::mutex g_in_flight_mutex;
std::map<SOCKET, int> g_in_flight;
std::atomic<int> g_sends_met{0};
std::atomic<int> g_sends_watched{0};

int watching_send(SOCKET socket, const void* data, int length, const std::string& host, uint16_t port) {
  {
    std::lock_guard<std::mutex> lock(g_in_flight_mutex);
    if (g_in_flight[socket]++ > 0) ++g_sends_met;
  }
  ++g_sends_watched;
  Sleep(1);
  const int n = udp_send_to(socket, data, length, host, port);
  std::lock_guard<std::mutex> lock(g_in_flight_mutex);
  --g_in_flight[socket];
  return n;
}

}  // namespace

TEST(LinkUdp, SendsFromSeveralThreadsNeverMeetOnTheSocket) {
  REQUIRE_LAB();
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  const UdpLab::Pair lab = UdpLab::pair();
  ASSERT_TRUE(pair.up_through(lab));
  ASSERT_TRUE(pair.switch_both());
  g_sends_met = 0;
  g_sends_watched = 0;
  set_udp_send_for_tests(watching_send);
  // Two threads send on the host's stream, each sending its own segments,
  // while the host's UDP thread sends what is due again: all on one socket.
  const uint32_t n = 60;
  std::thread other([&] {
    for (uint32_t i = 0; i < n; i += 2) pair.host.send(numbered_chunk(i, 3000));
  });
  for (uint32_t i = 1; i < n; i += 2) pair.host.send(numbered_chunk(i, 3000));
  other.join();
  const auto got = kvtest::drain_until(pair.controller, [&](auto& all) { return all.size() >= n; }, 60000);
  set_udp_send_for_tests(nullptr);
  EXPECT_EQ(count_type(got, PacketType::File), n);
  EXPECT_GT(g_sends_watched.load(), static_cast<int>(2 * n));
  EXPECT_EQ(g_sends_met.load(), 0) << "of " << g_sends_watched.load() << " sends";
  UdpLab::close(lab.id);
}

TEST(LinkUdp, ASilentPathFallsBackToTcpBeforeTheSwitchAndComesBack) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  const Link::UdpTimes times = quick_times();
  RelayedPair pair(&times);
  ASSERT_TRUE(pair.ok);
  const UdpLab::Pair lab = UdpLab::pair();
  ASSERT_TRUE(pair.up_through(lab));

  // The NAT mapping expires: nothing passes any more.
  ASSERT_TRUE(UdpLab::set(lab.id, "drop=1000"));
  ASSERT_TRUE(wait_until([&] { return !pair.host.udp_up() && !pair.controller.udp_up(); }, 30000));
  // udp_up() turns false just before the line is written.
  ASSERT_TRUE(log.wait_for("media fall back to TCP", 2)) << log.text();
  EXPECT_EQ(log.count("media fall back to TCP"), 2u) << log.text();
  EXPECT_TRUE(pair.host.connected() && pair.controller.connected());
  const Packet sent = video_of(3000, 5);
  ASSERT_TRUE(pair.host.send(Packet(sent)));
  auto got = kvtest::drain_until(pair.controller, [](auto& all) { return !all.empty(); });
  ASSERT_EQ(got.size(), 1u) << "over TCP";
  EXPECT_EQ(got[0].payload, sent.payload);

  // The path works again: probing brings it back.
  ASSERT_TRUE(UdpLab::set(lab.id, "drop=0"));
  ASSERT_TRUE(wait_until([&] { return pair.host.udp_up() && pair.controller.udp_up(); }, 30000));
  UdpLab::close(lab.id);
}

TEST(LinkUdp, AHostNoticesAControllerThatVanishedAfterTheRelayClosed) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  const Link::UdpTimes times = quick_times();
  RelayedPair pair(&times);
  ASSERT_TRUE(pair.ok);
  const UdpLab::Pair lab = UdpLab::pair();
  ASSERT_TRUE(pair.up_through(lab));
  ASSERT_TRUE(pair.switch_both());
  ASSERT_TRUE(UdpLab::kill(pair.tcp.id));
  ASSERT_TRUE(wait_until([&] { return log.count("p2p: relay connection closed") >= 2; })) << log.text();
  ASSERT_TRUE(pair.host.connected());

  // The controller's computer drops off the network.
  ASSERT_TRUE(UdpLab::set(lab.id, "drop=1000"));
  ASSERT_TRUE(wait_until([&] { return !pair.host.connected(); }, 30000)) << log.text();
  // The link raises Down just after it clears the flag.
  ASSERT_TRUE(wait_until([&] { return pair.host_events.count(LinkEvent::Down) >= 1; }));
  EXPECT_EQ(pair.host_events.count(LinkEvent::Down), 1u);
  EXPECT_TRUE(log.wait_for("with control on UDP, dropping link")) << log.text();
  UdpLab::close(lab.id);
}

TEST(LinkUdp, AControllerDropsTheLinkWhenUdpFellSilentWithTheRelay) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  Link::UdpTimes times = quick_times();
  times.silence_ms = 60000;  // only the controller's own rule can fire
  RelayedPair pair(&times);
  ASSERT_TRUE(pair.ok);
  pair.controller.set_drop_on_udp_loss(true);
  const UdpLab::Pair lab = UdpLab::pair();
  ASSERT_TRUE(pair.up_through(lab));
  ASSERT_TRUE(pair.switch_both());
  // The relay and the UDP path go at once, as when the host's network goes.
  ASSERT_TRUE(UdpLab::set(lab.id, "drop=1000"));
  ASSERT_TRUE(UdpLab::kill(pair.tcp.id));
  ASSERT_TRUE(wait_until([&] { return !pair.controller.connected(); }, 30000)) << log.text();
  EXPECT_TRUE(log.wait_for("udp: the relay connection closed and nothing came over UDP for")) << log.text();
  UdpLab::close(lab.id);
}

TEST(LinkUdp, OnlyAnAddressThatAnsweredOurProbeBecomesThePeer) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  // The controller's probes reach the host from an address that never
  // answers: the host sees sealed probes with a source that is not the
  // controller's (as a forged or rewritten source would be).
  const UdpLab::Pair forged = UdpLab::pair("oneway=1 target=" + std::to_string(pair.host.udp_port()));
  pair.controller.add_peer_candidate("127.0.0.1", forged.a);
  ASSERT_TRUE(wait_until([&] { return UdpLab::stats(forged.id)["out"] >= 10; }));
  // The host answered and probed back into the void.
  ASSERT_TRUE(wait_until([&] { return UdpLab::stats(forged.id)["dropped"] > 0; }));
  Sleep(200);
  EXPECT_FALSE(pair.host.udp_up()) << "a probe alone does not make its source the peer";
  EXPECT_FALSE(pair.host.peer_udp_address(nullptr));

  // A real path: its answers come back, and it becomes the peer.
  const UdpLab::Pair real = UdpLab::pair();
  ASSERT_TRUE(pair.up_through(real));
  Endpoint peer;
  ASSERT_TRUE(pair.host.peer_udp_address(&peer));
  EXPECT_EQ(peer.port, real.b);
  UdpLab::close(forged.id);
  UdpLab::close(real.id);
}

TEST(LinkUdp, CandidateListLimitsAndRelayTickets) {
  REQUIRE_LAB();
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  Link& c = pair.controller;
  c.add_peer_candidate("2001:db8::1", 5000);  // documentation prefix
  c.add_peer_candidate("", 5000);
  c.add_peer_candidate("10.0.0.1", 0);
  EXPECT_EQ(c.peer_candidate_count(), 0u);
  // Loopback addresses only: the UDP thread probes what is listed.
  for (int i = 1; i <= 11; ++i) c.add_peer_candidate("127.0.0." + std::to_string(i), 9);
  c.add_peer_candidate("127.0.0.1", 9);  // listed already
  EXPECT_EQ(c.peer_candidate_count(), 10u) << "the eleventh is not added";
  const uint8_t ticket[16] = {1};
  c.set_udp_relay("127.0.0.1", 19500, ticket);
  EXPECT_EQ(c.peer_candidate_count(), 11u) << "the UDP relay goes beyond the limit";
  // Later tickets replace the relay rather than adding candidates.
  for (uint16_t port = 19501; port < 19520; ++port) c.set_udp_relay("127.0.0.1", port, ticket);
  EXPECT_EQ(c.peer_candidate_count(), 11u);
  c.clear_peer_candidates();
  EXPECT_EQ(c.peer_candidate_count(), 0u);
}

TEST(LinkUdp, RelayOnlyKeepsDirectUdpOffButUsesTheUdpRelay) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  pair.controller.set_relay_only(true);
  const UdpLab::Pair direct = UdpLab::pair();
  pair.controller.add_peer_candidate("127.0.0.1", direct.a);
  EXPECT_EQ(pair.controller.peer_candidate_count(), 0u);
  // The host probes the controller directly; the controller neither answers
  // nor lets it become its peer.
  pair.host.add_peer_candidate("127.0.0.1", pair.controller.udp_port());
  Sleep(300);
  EXPECT_FALSE(pair.host.udp_up());
  EXPECT_FALSE(pair.controller.udp_up());
  pair.host.clear_peer_candidates();

  // Through the UDP relay (which takes the 20-byte ticket header off).
  const UdpLab::Pair relay = UdpLab::pair("relay=1");
  const uint8_t ticket[16] = {9, 8, 7};
  pair.controller.set_udp_relay("127.0.0.1", relay.a, ticket);
  pair.host.set_udp_relay("127.0.0.1", relay.b, ticket);
  ASSERT_TRUE(wait_until([&] { return pair.host.udp_up() && pair.controller.udp_up(); }));
  EXPECT_TRUE(pair.controller.via_udp_relay());
  EXPECT_GT(UdpLab::stats(relay.id)["framed"], 0);
  EXPECT_TRUE(log.wait_for(" (through the relay)")) << log.text();
  const Packet sent = video_of(2500, 3);
  ASSERT_TRUE(pair.host.send(Packet(sent)));
  auto got = kvtest::drain_until(pair.controller, [](auto& all) { return !all.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, sent.payload);
  // No stream through the UDP relay: control stays on TCP.
  pair.controller.enable_udp_stream(true);
  pair.host.enable_udp_stream(true);
  Sleep(200);
  EXPECT_FALSE(pair.host.peer_switched());
  UdpLab::close(direct.id);
  UdpLab::close(relay.id);
}

TEST(LinkUdp, FarewellOnTheStreamArrivesBeforeTheLinkCloses) {
  REQUIRE_LAB();
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  const UdpLab::Pair lab = UdpLab::pair("delay=10");
  ASSERT_TRUE(pair.up_through(lab));
  ASSERT_TRUE(pair.switch_both());
  // Megabytes of file data wait in the stream when the session ends.
  for (uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(pair.controller.send(numbered_chunk(i, 64000)));
  ASSERT_TRUE(wait_until([&] { return pair.controller.stream_figures().backlog > (1u << 20); }));
  pair.controller.send_last(make_control(99, 1234));
  EXPECT_FALSE(pair.controller.connected());
  const auto got = kvtest::drain_until(pair.host, [](auto& all) {
    return std::any_of(all.begin(), all.end(), [](const Packet& m) { return is_control_kind(m, 99); });
  });
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const Packet& m) { return is_control_kind(m, 99); }));
  UdpLab::close(lab.id);
}

TEST(LinkUdp, CloseLeavesAFreshStreamForTheNextConnection) {
  REQUIRE_LAB();
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  const UdpLab::Pair lab = UdpLab::pair();
  ASSERT_TRUE(pair.up_through(lab));
  ASSERT_TRUE(pair.switch_both());
  for (uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(pair.controller.send(numbered_chunk(i, 20000)));
  ASSERT_TRUE(wait_until([&] { return pair.controller.stream_figures().snd_nxt > 0; }));
  pair.controller.close();
  const StreamFigures f = pair.controller.stream_figures();
  EXPECT_EQ(f.cwnd, 16.0);
  EXPECT_EQ(f.srtt, 0.0);
  EXPECT_EQ(f.snd_nxt, 0u);
  EXPECT_FALSE(pair.controller.udp_up());
  EXPECT_FALSE(pair.controller.peer_switched());
  UdpLab::close(lab.id);
}

namespace {

std::atomic<int> g_injected{0};
std::atomic<int> g_inject_error{0};
std::atomic<SOCKET> g_inject_socket{0};

int injecting_receive(SOCKET s, void* buffer, int capacity, std::string* source, uint16_t* port, int wait_ms,
                      int* wsa_error) {
  if (s == g_inject_socket.load() && g_injected.load() > 0) {
    --g_injected;
    // Wine never reports ICMP errors on UDP sockets, so they are made up here.
    if (g_inject_error == WSAECONNRESET) {
      *wsa_error = WSAECONNRESET;
      Sleep(1);
      return 0;
    }
    *wsa_error = g_inject_error;
    return -1;
  }
  return real_udp_receive_for_tests(s, buffer, capacity, source, port, wait_ms, wsa_error);
}

struct InjectedReceive {
  InjectedReceive() { set_udp_receive_for_tests(injecting_receive); }
  ~InjectedReceive() {
    set_udp_receive_for_tests(nullptr);
    g_injected = 0;
    g_inject_socket = 0;
  }
};

SOCKET udp_socket_of(const Link& link) {
  // The link's socket is the one bound to its UDP port.
  return link.udp_socket_for_tests();
}

}  // namespace

TEST(LinkUdp, IcmpErrorsNeverEndTheUdpThreadButABrokenSocketDoes) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  InjectedReceive inject;
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  // Host and network unreachable, TTL exceeded and port unreachable, many
  // more than the 19 errors in a row that end the thread.
  g_inject_socket = udp_socket_of(pair.host);
  for (int error : {WSAEHOSTUNREACH, WSAENETUNREACH, WSAENETRESET, WSAECONNRESET}) {
    g_inject_error = error;
    g_injected = 40;
    ASSERT_TRUE(wait_until([] { return g_injected.load() == 0; }));
  }
  EXPECT_EQ(log.count("udp socket failing"), 0u) << log.text();
  const UdpLab::Pair lab = UdpLab::pair();
  ASSERT_TRUE(pair.up_through(lab)) << "the host's UDP thread still runs";

  // A socket that keeps failing otherwise ends the thread; media stay on TCP.
  g_inject_socket = udp_socket_of(pair.controller);
  g_inject_error = WSAENOTSOCK;
  g_injected = 40;
  ASSERT_TRUE(wait_until([&] { return log.count("udp socket failing, media falls back to TCP") > 0; })) << log.text();
  EXPECT_FALSE(pair.controller.udp_up());
  EXPECT_TRUE(pair.controller.connected()) << "control was still on TCP";
  UdpLab::close(lab.id);
}

TEST(LinkUdp, AControllerHearingOnlyPortUnreachableAfterTheRelayClosedDrops) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  InjectedReceive inject;
  Link::UdpTimes times = quick_times();
  times.silence_ms = 60000;
  times.relay_gone_silence_ms = 60000;  // only the ICMP rule can fire
  RelayedPair pair(&times);
  ASSERT_TRUE(pair.ok);
  pair.controller.set_drop_on_udp_loss(true);
  const UdpLab::Pair lab = UdpLab::pair();
  ASSERT_TRUE(pair.up_through(lab));
  ASSERT_TRUE(pair.switch_both());
  ASSERT_TRUE(UdpLab::kill(pair.tcp.id));
  ASSERT_TRUE(wait_until([&] { return log.count("p2p: relay connection closed") >= 2; })) << log.text();
  ASSERT_TRUE(UdpLab::set(lab.id, "drop=1000"));
  g_inject_socket = udp_socket_of(pair.controller);
  g_inject_error = WSAECONNRESET;
  g_injected = 1000000;
  ASSERT_TRUE(wait_until([&] { return !pair.controller.connected(); }, 30000)) << log.text();
  EXPECT_TRUE(log.wait_for("udp: the peer's port is unreachable (")) << log.text();
  g_injected = 0;
  UdpLab::close(lab.id);
}
