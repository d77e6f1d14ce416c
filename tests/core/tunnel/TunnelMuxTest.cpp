// Target texts and addresses, and the channel multiplexer over a real
// loopback link with the test playing the peer.
#include "core/tunnel/Tunnel.h"
#include "core/tunnel/TunnelProtocol.h"
#include "core/tunnel/TunnelTarget.h"
#include "support/FeatureLoop.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/NetTestSupport.h"

namespace {

using namespace kelvaron;
using kvtest::collect;

// Ports may have leading zeros up to five digits: 00080 is read as 80, while 000080 is refused. An
// IPv6 host needs brackets, since in ::1:22 the colon before the port cannot be told from those of
// the address.
TEST(TunnelTarget, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"localhost:8080", true, "localhost", 8080},
      {"[::1]:22", true, "::1", 22},
      {"127.0.0.1:00080", true, "127.0.0.1", 80},
      {"host:65535", true, "host", 65535},
      {"", false, "", 0},
      {":80", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:000080", false, "", 0},
      {"host:8a", false, "", 0},
      {"::1:22", false, "", 0},
      {"[::1]22", false, "", 0},
      {"[::1]", false, "", 0},
      {"[]:22", false, "", 0},
  };
  for (const Case& c : cases) {
    TunnelTarget t;
    EXPECT_EQ(parse_tunnel_target(c.text, &t), c.ok) << c.text;
    // The output is compared only after a successful parse; a refused text promises nothing about
    // it.
    if (c.ok) {
      EXPECT_EQ(t.host, c.host) << c.text;
      EXPECT_EQ(t.port, c.port) << c.text;
    }
  }
}

TEST(TunnelTarget, OnlyLoopbackUnlessPrivateIsAllowed) {
  struct Case {
    const char* host;
    bool parses;
    bool loopback_only;
    bool with_private;
  };
  const Case cases[] = {
      {"localhost", true, true, true},      {"127.5.6.7", true, true, true},   {"::1", true, true, true},
      {"0:0:0:0:0:0:0:1", true, true, true}, {"10.0.0.5", true, false, true},  {"192.168.1.20", true, false, true},
      {"100.64.0.1", true, false, true},    {"8.8.8.8", true, false, false},   {"0.0.0.0", true, false, false},
      {"::ffff:127.0.0.1", true, false, false}, {"fe80::1", true, false, false},
      {"example.com", false, false, false}, {"127.1", false, false, false},    {"0x7f.0.0.1", false, false, false},
      {"010.0.0.1", false, false, false},   {"::1%1", false, false, false},
  };
  for (const Case& c : cases) {
    sockaddr_storage address{};
    int length = 0;
    ASSERT_EQ(tunnel_target_address(c.host, 80, &address, &length), c.parses) << c.host;
    // No address was produced, so there is nothing to judge.
    if (!c.parses) continue;
    EXPECT_EQ(tunnel_address_allowed(address, false), c.loopback_only) << c.host;
    EXPECT_EQ(tunnel_address_allowed(address, true), c.with_private) << c.host;
  }
}

TEST(TunnelTarget, RefusalTexts) {
  // Port 3389 has its own wording for reason 1, naming Remote Desktop; other ports get the target
  // in a general text.
  EXPECT_EQ(tunnel_refusal_text(1, "127.0.0.1:3389"), L"对方未开启 Windows 远程桌面");
  EXPECT_EQ(tunnel_refusal_text(1, "127.0.0.1:80"), L"对方 127.0.0.1:80 无服务响应");
  // Reason 3 has two meanings, told apart by the target. A loopback target can only lack the
  // forwarding permission, while for another address the message names the address.
  EXPECT_EQ(tunnel_refusal_text(3, "localhost:22"), L"对方未授予端口转发权限");
  EXPECT_EQ(tunnel_refusal_text(3, "10.0.0.5:22"), L"对方未允许访问 10.0.0.5:22");
  EXPECT_EQ(tunnel_refusal_text(4, "x:1"), L"转发连接数已达上限");
  EXPECT_EQ(tunnel_refusal_text(5, "x:1"), L"对方无法连接 x:1");
}

// One side's mux on the controller link; the test is the peer on the host
// link and the local program on the other end of each channel's socket.
class TunnelMuxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pair.ok); }

  // A channel whose far end the test holds.
  SOCKET open_channel(uint32_t id) {
    // The listener is needed only until the connection is accepted. Both sockets outlive it.
    kvtest::LoopbackListener listener;
    SOCKET local = kvtest::connect_loopback(listener.port());
    SOCKET inside = listener.accept_one();
    // From here the mux reads and writes this socket; the test keeps only the other end.
    mux.add_channel(id, inside);
    locals.push_back(local);
    return local;
  }
  // Gathers what the mux sends until the condition holds or the time is up. A condition that is
  // always false therefore records everything within the time, which is how the tests show that
  // nothing more arrives.
  std::vector<Packet> peer_gets(const std::function<bool(const std::vector<Packet>&)>& enough, int timeout_ms = 10000) {
    return collect(pair.host.link, PacketType::Tunnel, enough, timeout_ms);
  }
  void TearDown() override {
    // Stopped before close_all, so that no packet is handed to the mux while it closes.
    loop.stop();
    mux.close_all();
    for (SOCKET& s : locals) kvtest::close_and_clear(s);
  }

  kvtest::LinkPair pair;
  TunnelMux mux{link_port(pair.controller)};
  // Sends each packet to the mux by its sub value: 2 is data, 3 an ack, 4 a close. Finished
  // channels are removed by reap on the tick, so tests wait for the channel count to fall instead
  // of reading it once.
  kvtest::FeatureLoop loop{pair.controller, PacketType::Tunnel, [this](const Packet& p) {
                             if (p.sub == 2) mux.on_data(p.a, p.payload);
                             if (p.sub == 3) mux.on_ack(p.a, p.b);
                             if (p.sub == 4) mux.on_close(p.a, p.b);
                           },
                           [this] { mux.reap(); }};
  std::vector<SOCKET> locals;
};

// Counts payload bytes of data packets only; acks and closes add nothing.
size_t data_bytes(const std::vector<Packet>& got) {
  size_t n = 0;
  for (const Packet& p : got) n += p.sub == 2 ? p.payload.size() : 0;
  return n;
}

TEST_F(TunnelMuxTest, WithoutAcksExactlyTheWindowFlows) {
  SOCKET local = open_channel(1);
  // An ack on a full window must not widen it.
  ASSERT_TRUE(pair.host.link.send(make_tunnel_ack(1, 100000)));
  // The ack must be handled while the window is still full. If it arrived after data had begun to
  // flow, it would rightly free space and the exact count below would be wrong.
  ASSERT_TRUE(kvtest::wait_until([&] { return loop.handled() >= 1; }));
  // Writes 16 * 65536 bytes, 1 MiB. The thread is needed because send blocks once the window is
  // used up and the socket buffers are full.
  std::thread writer([local] {
    const std::string block(65536, 'w');
    for (int i = 0; i < 16; ++i) {
      if (!kvtest::send_all(local, block)) break;
    }
  });
  std::vector<Packet> got = peer_gets([](const auto& all) { return data_bytes(all) >= kTunnelWindow; });
  // Listens 600 ms longer, so that bytes sent beyond the window would be counted too.
  std::vector<Packet> more = peer_gets([](const auto&) { return false; }, 600);
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(data_bytes(got), kTunnelWindow);
  for (const Packet& p : got) EXPECT_LE(p.payload.size(), kTunnelMaxData);

  // Acks release the rest: 1 MiB in all.
  ASSERT_TRUE(pair.host.link.send(make_tunnel_ack(1, kTunnelWindow)));
  // A single ack gives back one window, and no further ack follows. The remainder must fit into
  // it, so this holds only while the window is at least 512 KiB.
  std::vector<Packet> rest = peer_gets([](const auto& all) { return data_bytes(all) >= (1u << 20) - kTunnelWindow; });
  EXPECT_EQ(data_bytes(rest), (1u << 20) - kTunnelWindow);
  writer.join();
}

TEST_F(TunnelMuxTest, PeerDataReachesTheSocketAndIsAcknowledged) {
  SOCKET local = open_channel(4);
  std::string sent;
  for (int i = 0; i < 12; ++i) {
    std::vector<uint8_t> chunk(30000);
    // The pattern starts at a different value in each block, so blocks that were swapped, lost or
    // repeated would show in the comparison.
    for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<uint8_t>((i * 31 + j) % 251);
    sent.append(chunk.begin(), chunk.end());
    ASSERT_TRUE(pair.host.link.send(make_tunnel_data(4, chunk.data(), chunk.size())));
  }
  EXPECT_EQ(kvtest::recv_exact(local, sent.size()), sent);
  uint64_t acked = 0;
  peer_gets([&](const auto& all) {
    // The condition gets the whole list on each call, so the sum has to start again from zero.
    acked = 0;
    for (const Packet& p : all) acked += p.sub == 3 ? p.b : 0;
    return acked >= sent.size();
  });
  // Acks must add up to exactly 360000 bytes, 12 * 30000. Too few would in time stall the peer,
  // and too many would let it send more than there is room for.
  EXPECT_EQ(acked, sent.size());

  // The peer's end: what came before is written, then the sending side shuts.
  ASSERT_TRUE(pair.host.link.send(make_tunnel_close(4, TunnelCloseReason::Eof)));
  const uint8_t late = 'z';
  ASSERT_TRUE(pair.host.link.send(make_tunnel_data(4, &late, 1)));  // after the end: dropped
  // The bytes before the end were read above, so an empty result shows both that the late byte was
  // dropped and that the end reached the local program.
  EXPECT_EQ(kvtest::recv_all(local), "");
  // This side still sends until its own end.
  ASSERT_TRUE(kvtest::send_all(local, "back"));
  shutdown(local, SD_SEND);
  std::vector<Packet> tail = peer_gets([](const auto& all) {
    return !all.empty() && all.back().sub == 4;
  });
  ASSERT_FALSE(tail.empty());
  // Close reason 0 is the orderly end, in contrast to the 5 of an error.
  EXPECT_EQ(tail.back().b, 0u);
  // The channel goes only after both directions have ended.
  ASSERT_TRUE(kvtest::wait_until([&] { return mux.channel_count() == 0; }));
}

// A whole window queued at once reaches a socket with small buffers whole
// and in order, though the socket takes each batch of blocks in parts.
TEST_F(TunnelMuxTest, BlocksWrittenInPartsKeepTheirOrder) {
  kvtest::LoopbackListener listener;
  SOCKET local = kvtest::connect_loopback(listener.port());
  SOCKET inside = listener.accept_one();
  const int small = 65536;
  // Small buffers on both sides keep the socket from taking the whole window at once. They are set
  // before add_channel, since the mux may write from then on.
  setsockopt(local, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  setsockopt(inside, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
  mux.add_channel(6, inside);
  locals.push_back(local);
  std::string sent;
  for (size_t i = 0; i < kTunnelWindow / kTunnelMaxData; ++i) {
    // Each block is 7 bytes shorter than the one before, so partial writes stop at varying offsets
    // within a block. The total also stays within one window, and no ack is needed.
    std::vector<uint8_t> chunk(kTunnelMaxData - i * 7);
    for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<uint8_t>((i * 131 + j) % 253);
    sent.append(chunk.begin(), chunk.end());
    ASSERT_TRUE(pair.host.link.send(make_tunnel_data(6, chunk.data(), chunk.size())));
  }
  EXPECT_EQ(kvtest::recv_exact(local, sent.size(), 20000), sent);
}

TEST_F(TunnelMuxTest, OverrunClosesOnlyThatChannel) {
  kvtest::LogCapture log;
  SOCKET quiet = open_channel(1);  // never read: its socket fills, then the queue
  SOCKET other = open_channel(2);
  const std::vector<uint8_t> block(kTunnelMaxData, 'o');
  std::vector<Packet> got;
  ASSERT_TRUE(kvtest::wait_until(
      [&] {
        // Sends without regard to acks, as a misbehaving peer would. The check on queued keeps the
        // test's own link queue short while it waits for the mux to react.
        if (pair.host.link.queued() < 8) pair.host.link.send(make_tunnel_data(1, block.data(), block.size()));
        // Takes whatever has arrived within a few milliseconds, so that sending goes on between
        // the looks.
        std::vector<Packet> more = peer_gets([](const auto&) { return true; }, 5);
        got.insert(got.end(), more.begin(), more.end());
        for (const Packet& p : got) {
          if (p.a == 1 && p.sub == 4) return true;
        }
        return false;
      },
      60000));
  const Packet* close = nullptr;
  for (const Packet& p : got) {
    if (p.a == 1 && p.sub == 4) close = &p;
  }
  // Not null: the wait above succeeded only because such a packet is in the list.
  EXPECT_EQ(close->b, 5u);
  ASSERT_TRUE(kvtest::wait_until([&] { return kvtest::logged(log, "tunnel 1: the peer overran its window, closing"); }));
  ASSERT_TRUE(kvtest::wait_until([&] { return !mux.has_channel(1); }));
  (void)quiet;
  // The other channel carries on.
  ASSERT_TRUE(kvtest::send_all(other, "still"));
  std::vector<Packet> more = peer_gets([](const auto& all) { return data_bytes(all) >= 5; });
  EXPECT_EQ(more.back().a, 2u);
  EXPECT_TRUE(mux.has_channel(2));
}

TEST_F(TunnelMuxTest, DuplicateIdAndUnknownIds) {
  SOCKET first = open_channel(3);
  kvtest::LoopbackListener listener;
  SOCKET second_local = kvtest::connect_loopback(listener.port());
  SOCKET second_inside = listener.accept_one();
  // The id is taken, so the new socket is closed and the first channel keeps its own.
  mux.add_channel(3, second_inside);
  EXPECT_EQ(kvtest::recv_all(second_local, 5000), "") << "the second socket is closed";
  kvtest::close_and_clear(second_local);
  // Packets for a channel that is already gone are normal when both sides close at about the same
  // time, so unknown ids must be ignored without a crash or an answer.
  mux.on_data(99, {1, 2, 3});
  mux.on_ack(99, 5);
  mux.on_close(99, 5);
  ASSERT_TRUE(kvtest::send_all(first, "ok"));
  std::vector<Packet> got = peer_gets([](const auto& all) { return data_bytes(all) >= 2; });
  ASSERT_FALSE(got.empty());
  // The first packet belongs to channel 3, so the calls for id 99 sent nothing ahead of it.
  EXPECT_EQ(got[0].a, 3u);
  EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.end()), "ok");
}

TEST_F(TunnelMuxTest, PeerErrorCloseAndCloseAllShutSockets) {
  SOCKET a = open_channel(1);
  SOCKET b = open_channel(2);
  // Unlike an orderly end, this closes both directions at once, so the channel goes without the
  // local side ending its own.
  ASSERT_TRUE(pair.host.link.send(make_tunnel_close(1, TunnelCloseReason::Failed)));
  EXPECT_EQ(kvtest::recv_all(a), "");
  ASSERT_TRUE(kvtest::wait_until([&] { return mux.channel_count() == 1; }));
  // No tick runs from here on, so the drop to zero is due to close_all itself.
  loop.stop();
  mux.close_all();
  EXPECT_EQ(mux.channel_count(), 0u);
  EXPECT_EQ(kvtest::recv_all(b), "");
  // Nothing was sent for either: an error close and close_all are silent.
  EXPECT_TRUE(peer_gets([](const auto&) { return false; }, 300).empty());
}

}  // namespace
