// Two real links over loopback whose UDP path runs through the UDP bench
// (tests/fixtures/net/udp_lab.py): a peer whose NAT maps it to a new port,
// and a farewell sent from the UDP thread's own event handler.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/link/Link.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/RelayedPair.h"
#include "support/UdpLab.h"

using namespace kelvaron;
using kvtest::quick_times;
using kvtest::RelayedPair;
using kvtest::UdpLab;
using kvtest::video_of;
using kvtest::wait_until;

namespace {

bool has_control(const std::vector<Packet>& all, uint32_t kind) {
  return std::any_of(all.begin(), all.end(), [&](const Packet& m) { return is_control_kind(m, kind); });
}

TEST(UdpPeerMove, TheHostFollowsAControllerThatItsNatMovedToAnotherPort) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  const Link::UdpTimes times = quick_times();
  RelayedPair pair(&times);
  ASSERT_TRUE(pair.ok);
  const UdpLab::Pair lab = UdpLab::pair();
  ASSERT_TRUE(pair.up_through(lab));

  // From now on the controller's datagrams reach the host from a new port,
  // and what the host sends to the old one is lost.
  std::string error;
  const std::vector<std::string> words = UdpLab::command("REBIND " + std::to_string(lab.id), &error);
  ASSERT_EQ(words.size(), 1u) << error;
  const uint16_t moved = static_cast<uint16_t>(std::stoi(words[0]));
  ASSERT_NE(moved, lab.b);

  ASSERT_TRUE(wait_until(
      [&] {
        Endpoint peer;
        return pair.host.udp_up() && pair.host.peer_udp_address(&peer) && peer.port == moved;
      },
      10000))
      << log.text();
  // The line follows the address change on the link's own thread.
  EXPECT_TRUE(wait_until([&] { return log.count("udp: the peer moved to 127.0.0.1:" + std::to_string(moved)) >= 1u; }))
      << log.text();
  ASSERT_TRUE(wait_until([&] { return pair.controller.udp_up(); }));

  // The picture reaches the controller over the new path.
  const long before = UdpLab::stats(lab.id)["kv03"];
  const Packet sent = video_of(6000, 3);
  ASSERT_TRUE(pair.host.send(Packet(sent)));
  const auto got = kvtest::drain_until(pair.controller, [](auto& all) { return !all.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, sent.payload);
  EXPECT_GT(UdpLab::stats(lab.id)["kv03"], before);
  UdpLab::close(lab.id);
}

TEST(UdpPeerMove, AFarewellFromTheUdpThreadsHandlerIsResentUntilAcknowledged) {
  REQUIRE_LAB();
  kvtest::LogCapture log;
  RelayedPair pair;
  ASSERT_TRUE(pair.ok);
  const UdpLab::Pair lab = UdpLab::pair("delay=5");
  ASSERT_TRUE(pair.up_through(lab));
  ASSERT_TRUE(pair.switch_both());

  // A control message from the host arrives on the stream: the controller's
  // UDP thread delivers it, and the handler says goodbye from that thread
  // just as the path loses everything for a moment, so that only a resent
  // farewell gets through. The path comes back once the lab has dropped
  // what left after the loss began (the farewell goes at once), not after a
  // fixed pause a loaded machine may stretch past the farewell's wait.
  std::atomic<bool> said{false};
  std::promise<void> done;
  std::thread restore;
  pair.controller_events.set_then([&](LinkEvent e) {
    if (e != LinkEvent::Queued || said.exchange(true)) return;
    const long dropped = UdpLab::stats(lab.id)["dropped"];
    UdpLab::set(lab.id, "drop=1000");
    restore = std::thread([&, dropped] {
      wait_until([&] { return UdpLab::stats(lab.id)["dropped"] > dropped; }, 5000);
      UdpLab::set(lab.id, "drop=0");
    });
    pair.controller.send_last(make_control(99, 1234));
    done.set_value();
  });
  ASSERT_TRUE(pair.host.send(make_control(98, 1)));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  restore.join();
  EXPECT_FALSE(pair.controller.connected());
  const auto got = kvtest::drain_until(pair.host, [](auto& all) { return has_control(all, 99); });
  EXPECT_TRUE(has_control(got, 99)) << "the farewell was never sent again: " << log.text();
  pair.controller_events.set_then(nullptr);
  UdpLab::close(lab.id);
}

}  // namespace
