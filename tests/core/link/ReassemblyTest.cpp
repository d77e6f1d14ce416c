// UDP media on both ends without sockets: the fragmenter's datagrams, the
// receive window (parity repair, ordering, resend requests, abandonment,
// restarts, the byte budget) and the sender's history.
#include <gtest/gtest.h>

#include <numeric>

#include "core/link/MediaFragments.h"
#include "core/link/Reassembly.h"
#include "core/link/SendHistory.h"

using namespace kelvaron;

namespace {

Packet media(PacketType type, size_t length, uint8_t seed = 1) {
  Packet m;
  m.type = static_cast<uint32_t>(type);
  m.a = type == PacketType::Audio ? 48000 : 1920;
  m.b = type == PacketType::Audio ? 2 : 1080;
  m.sub = 7;
  m.payload.resize(length);
  for (size_t i = 0; i < length; ++i) m.payload[i] = static_cast<uint8_t>(seed + i * 31 + i / 251);
  return m;
}

std::vector<std::vector<uint8_t>> cut(const Packet& m, uint32_t number, uint16_t frame = 1) {
  std::vector<std::vector<uint8_t>> f;
  EXPECT_TRUE(fragment_message(m, number, frame, &f));
  return f;
}

MediaHeader header_of(const std::vector<uint8_t>& datagram) {
  MediaHeader h;
  EXPECT_TRUE(read_media_header(datagram.data(), datagram.size(), &h));
  return h;
}

// A receiver with its outputs.
struct Receiver {
  Reassembly r;
  std::vector<Packet> done;
  std::vector<ResendRequest> asks;
  void take(const std::vector<uint8_t>& d, int64_t now) { r.on_fragment(d.data(), d.size(), &done, &asks, now); }
  void tick(int64_t now) { r.tick(&done, &asks, now); }
};

}  // namespace

TEST(MediaFragments, CutsPayloadsIntoFragmentsAndOneParity) {
  struct Case {
    size_t length;
    size_t datagrams;
    std::vector<uint32_t> lengths;  // length field of each datagram
  };
  const Case cases[] = {
      {0, 1, {0}},
      {1, 1, {1}},
      {1100, 1, {1100}},
      {2200, 3, {1100, 1100, 1104}},
      {2201, 4, {1100, 1100, 1, 1104}},
  };
  for (const Case& c : cases) {
    const Packet m = media(PacketType::Video, c.length);
    const auto f = cut(m, 77, 9);
    ASSERT_EQ(f.size(), c.datagrams) << c.length;
    for (size_t i = 0; i < f.size(); ++i) {
      const MediaHeader h = header_of(f[i]);
      EXPECT_EQ(h.magic, kMediaMagic);
      EXPECT_EQ(h.type, m.type);
      EXPECT_EQ(h.number, 77u);
      EXPECT_EQ(h.frame, 9u);
      EXPECT_EQ(h.index, i);
      EXPECT_EQ(h.length, c.lengths[i]) << c.length << " #" << i;
      EXPECT_EQ(h.flags, (c.datagrams > 1 && i + 1 == f.size()) ? kFlagParity : 0);
      EXPECT_EQ(f[i].size(), kMediaHeaderBytes + h.length);
      EXPECT_EQ(h.a, m.a);
      EXPECT_EQ(h.sub, m.sub);
    }
  }
  std::vector<std::vector<uint8_t>> out;
  EXPECT_TRUE(fragment_message(media(PacketType::Video, kMaxFragmentedPayload), 1, 1, &out));
  EXPECT_EQ(out.size(), 4001u);
  EXPECT_FALSE(fragment_message(media(PacketType::Video, kMaxFragmentedPayload + 1), 1, 1, &out));
}

TEST(MediaFragments, ResendRequestRoundTripAndRejects) {
  ResendRequest in{42, {5, 7}};
  const auto d = make_resend_request(in);
  ASSERT_EQ(d.size(), 40u);
  ResendRequest out;
  ASSERT_TRUE(parse_resend_request(d.data(), d.size(), &out));
  EXPECT_EQ(out.number, 42u);
  EXPECT_EQ(out.indices, (std::vector<uint16_t>{5, 7}));

  ResendRequest many{1, std::vector<uint16_t>(501, 3)};
  const auto all = make_resend_request(many);
  ASSERT_TRUE(parse_resend_request(all.data(), all.size(), &out));
  EXPECT_TRUE(out.indices.empty());  // more than 500 is sent as "all"

  auto bad = d;
  bad[16] = 0;  // flag bit 3 clear
  EXPECT_FALSE(parse_resend_request(bad.data(), bad.size(), &out));
  bad = d;
  bad[14] = 1;  // count field must be 0
  EXPECT_FALSE(parse_resend_request(bad.data(), bad.size(), &out));
  bad = d;
  bad[32] = 3;  // odd length
  EXPECT_FALSE(parse_resend_request(bad.data(), bad.size(), &out));
  EXPECT_FALSE(parse_resend_request(d.data(), d.size() - 1, &out));  // length beyond the datagram
  EXPECT_FALSE(parse_resend_request(d.data(), 35, &out));
}

TEST(Reassembly, RepairsAnyOneLostFragmentFromTheParity) {
  const Packet m = media(PacketType::Video, 2900);  // 1100, 1100, 700 + parity
  const auto f = cut(m, 1);
  ASSERT_EQ(f.size(), 4u);
  for (size_t lost = 0; lost < 3; ++lost) {
    Receiver rx;
    for (size_t i = 0; i < f.size(); ++i) {
      if (i != lost) rx.take(f[i], 1000);
    }
    ASSERT_EQ(rx.done.size(), 1u) << "lost " << lost;
    EXPECT_EQ(rx.done[0].payload, m.payload);
    EXPECT_EQ(rx.done[0].magic, kPacketMagic);
    EXPECT_EQ(rx.done[0].size, 2900u);
    EXPECT_EQ(rx.done[0].a, m.a);
    EXPECT_TRUE(rx.asks.empty());  // no round trip needed
    EXPECT_EQ(rx.r.loss_permille(), 333u);
  }
}

TEST(Reassembly, AudioLeavesAtOnceVideoWaitsForOrder) {
  Receiver rx;
  rx.take(cut(media(PacketType::Video, 10), 8)[0], 0);  // base becomes 7, then 8 completes and leaves
  ASSERT_EQ(rx.done.size(), 1u);
  rx.done.clear();

  rx.take(cut(media(PacketType::Audio, 10), 10)[0], 0);
  EXPECT_EQ(rx.r.slots(), 2u);  // slots 9 and 10
  ASSERT_EQ(rx.done.size(), 1u);
  EXPECT_EQ(rx.done[0].type, static_cast<uint32_t>(PacketType::Audio));

  Receiver rv;
  rv.take(cut(media(PacketType::Video, 10), 8)[0], 0);
  rv.done.clear();
  rv.take(cut(media(PacketType::Video, 10), 10, 3)[0], 0);
  EXPECT_TRUE(rv.done.empty());  // waits for 9
  rv.take(cut(media(PacketType::Cursor, 16), 9)[0], 0);
  ASSERT_EQ(rv.done.size(), 2u);
  EXPECT_EQ(rv.done[0].type, static_cast<uint32_t>(PacketType::Cursor));
  EXPECT_EQ(rv.done[1].type, static_cast<uint32_t>(PacketType::Video));
}

TEST(Reassembly, AbandonedGapLetsLaterVideoOut) {
  Receiver rx;
  rx.take(cut(media(PacketType::Video, 10), 1, 1)[0], 0);
  rx.done.clear();
  const auto three = cut(media(PacketType::Video, 3000), 3, 3);
  rx.take(three[0], 0);
  rx.take(cut(media(PacketType::Video, 10), 4, 4)[0], 0);
  EXPECT_TRUE(rx.done.empty());
  rx.tick(251);  // slot 2 (nothing arrived) and 3 (one of three) are given up
  ASSERT_EQ(rx.done.size(), 1u);
  EXPECT_EQ(rx.done[0].payload.size(), 10u);
  EXPECT_EQ(rx.r.abandoned_total(), 2);
  EXPECT_EQ(rx.r.take_lost_since(), 2);
  EXPECT_EQ(rx.r.take_lost_since(), 0);
  // Frames 2 and 3 never came out: the jump from 1 to 4 asks for a new picture.
  EXPECT_EQ(rx.r.take_video_losses_since(), 1);
  EXPECT_EQ(rx.r.last_video_frame(), 4u);
}

TEST(Reassembly, ResendRequestsFollowTheTimersWithoutRtt) {
  Receiver rx;
  const auto older = cut(media(PacketType::Video, 3300), 1);  // 3 fragments + parity
  const auto newer = cut(media(PacketType::Video, 10), 2);
  rx.take(older[0], 1000);
  rx.take(newer[0], 1000);
  EXPECT_TRUE(rx.asks.empty());
  rx.tick(1001);
  EXPECT_TRUE(rx.asks.empty());  // 1 ms old
  rx.tick(1002);
  ASSERT_EQ(rx.asks.size(), 1u);  // the older message after 2 ms
  EXPECT_EQ(rx.asks[0].number, 1u);
  EXPECT_TRUE(rx.asks[0].indices.empty());  // two of three missing: more than half, ask for all
  rx.asks.clear();
  rx.tick(1009);
  EXPECT_TRUE(rx.asks.empty());
  rx.tick(1010);
  ASSERT_EQ(rx.asks.size(), 1u);  // again 8 ms later
  rx.asks.clear();

  rx.take(older[1], 1010);  // now only index 2 is missing, no parity yet
  rx.tick(1018);
  ASSERT_EQ(rx.asks.size(), 1u);
  EXPECT_EQ(rx.asks[0].indices, (std::vector<uint16_t>{2}));
  rx.take(older[2], 1019);
  ASSERT_EQ(rx.done.size(), 2u);  // 1 then 2, in order
  EXPECT_EQ(rx.r.repaired_total(), 1);
  EXPECT_EQ(rx.r.take_repaired_since(), 1);

  Receiver quiet;
  quiet.take(older[0], 0);
  quiet.take(newer[0], 0);
  quiet.tick(250);
  EXPECT_EQ(quiet.r.abandoned_total(), 0);
  quiet.tick(251);  // 250 ms after its last fragment
  EXPECT_EQ(quiet.r.abandoned_total(), 1);
}

TEST(Reassembly, NewestMessageWaitsLongerBeforeAsking) {
  Receiver rx;
  rx.r.set_rtt_ms(100);
  rx.take(cut(media(PacketType::Video, 3300), 1)[0], 0);
  rx.tick(60);
  EXPECT_TRUE(rx.asks.empty());
  rx.tick(61);  // the newest message: after min(rtt, 60)
  EXPECT_EQ(rx.asks.size(), 1u);
  rx.tick(160);
  EXPECT_EQ(rx.asks.size(), 1u);  // repeats are clamp(2 x rtt, 8, 100) apart
  rx.tick(161);
  EXPECT_EQ(rx.asks.size(), 2u);
  rx.tick(400);
  EXPECT_EQ(rx.r.abandoned_total(), 0);
  rx.tick(401);  // after max(250, 4 x rtt)
  EXPECT_EQ(rx.r.abandoned_total(), 1);
  EXPECT_EQ(rx.r.take_video_losses_since(), 1);  // the newest video was lost
}

TEST(Reassembly, FarJumpRestartsTheWindowAndCountsOneVideoLoss) {
  Receiver rx;
  rx.take(cut(media(PacketType::Video, 3300), 100)[0], 0);
  EXPECT_EQ(rx.r.slots(), 1u);
  rx.take(cut(media(PacketType::Video, 10), 5100)[0], 0);
  ASSERT_EQ(rx.done.size(), 1u);
  EXPECT_EQ(rx.r.slots(), 0u);
  EXPECT_EQ(rx.r.base(), 5100u);
  EXPECT_EQ(rx.r.take_video_losses_since(), 1);
  EXPECT_EQ(rx.r.abandoned_total(), 0);  // counters started over
  // Older numbers are behind the window now.
  rx.take(cut(media(PacketType::Video, 10), 5000)[0], 0);
  EXPECT_EQ(rx.done.size(), 1u);
}

TEST(Reassembly, JumpWithinRangeKeepsAWindowOf256) {
  Receiver rx;
  rx.take(cut(media(PacketType::Video, 3300), 1)[0], 0);  // incomplete
  rx.take(cut(media(PacketType::Audio, 10), 4001)[0], 0);
  ASSERT_EQ(rx.done.size(), 1u);  // the audio
  EXPECT_EQ(rx.r.slots(), 256u);
  EXPECT_EQ(rx.r.top(), 4001u);
  EXPECT_EQ(rx.r.base(), 4001u - 256u);
  // Message 1 and every skipped number before the window count as lost.
  EXPECT_EQ(rx.r.abandoned_total(), static_cast<int>(4001 - 256));
  // The loss window holds the last 64 counted: 63 skipped (1, 1) and the audio (1, 0).
  EXPECT_EQ(rx.r.loss_permille(), 63u * 1000 / 64);
  EXPECT_EQ(rx.r.take_video_losses_since(), 0);
}

TEST(Reassembly, HoldsNoMoreThanItsByteBudget) {
  Receiver rx;
  // Large messages that all miss their last fragment pile up in the window.
  const size_t big = 4000 * kFragmentPayloadBytes;
  const Packet m = media(PacketType::Video, big);
  const auto f = cut(m, 1);
  size_t peak = 0;
  for (uint32_t number = 1; number <= 30; ++number) {
    for (size_t i = 0; i + 2 < f.size(); ++i) {  // neither the last data fragment nor the parity
      std::vector<uint8_t> d = f[i];
      d[8] = static_cast<uint8_t>(number);
      rx.take(d, 0);
      peak = std::max(peak, rx.r.held_bytes());
    }
  }
  EXPECT_LE(peak, kReassemblyByteBudget);
  EXPECT_GT(rx.r.abandoned_total(), 0);  // the oldest gave way
  EXPECT_EQ(rx.r.top(), 30u);
  rx.r.reset();
  EXPECT_EQ(rx.r.held_bytes(), 0u);
}

TEST(Reassembly, IgnoresMalformedFragments) {
  const auto good = cut(media(PacketType::Video, 10), 1)[0];
  auto mutate = [&](size_t at, uint8_t v) {
    auto d = good;
    d[at] = v;
    return d;
  };
  const std::vector<std::vector<uint8_t>> bad = {
      std::vector<uint8_t>(good.begin(), good.begin() + 35),
      mutate(0, 'X'),   // magic
      mutate(14, 0),    // count 0
      mutate(16, 2),    // probe flag
      mutate(16, 8),    // resend flag
      mutate(32, 11),   // length beyond the datagram
  };
  Receiver rx;
  for (const auto& d : bad) rx.take(d, 0);
  EXPECT_TRUE(rx.done.empty());
  EXPECT_FALSE(rx.r.started());
}

TEST(SendHistory, ServesOnlyThePeerAndListedFragmentsOnce) {
  SendHistory h;
  const Packet m = media(PacketType::Video, 5000);  // 5 data fragments + parity at position 5
  h.add(9, cut(m, 9));
  const UdpAddress peer{"10.1.1.1", 5000};

  EXPECT_TRUE(h.take_resend({9, {5}}, UdpAddress{"10.6.6.6", 5000}, peer, 0).empty());
  EXPECT_TRUE(h.take_resend({9, {5}}, UdpAddress{"10.1.1.1", 5001}, peer, 0).empty());
  EXPECT_TRUE(h.take_resend({9, {5}}, peer, UdpAddress{}, 0).empty());  // no peer known
  EXPECT_TRUE(h.take_resend({8, {}}, peer, peer, 0).empty());           // not held

  auto out = h.take_resend({9, {5, 7, 5, 5}}, peer, peer, 0);
  ASSERT_EQ(out.size(), 1u);  // the parity once; 7 is not a fragment
  EXPECT_EQ(header_of(out[0]).flags, kFlagParity);
  EXPECT_TRUE(h.take_resend({9, {5}}, peer, peer, 2).empty());  // a duplicate request
  EXPECT_EQ(h.take_resend({9, {}}, peer, peer, 2).size(), 5u);  // all but the one just sent
}

TEST(SendHistory, BudgetsResendsPerMessage) {
  SendHistory h;
  h.add(1, cut(media(PacketType::Video, 3 * 1100), 1));  // 4 datagrams
  const UdpAddress peer{"127.0.0.1", 7000};
  size_t total = 0;
  for (int i = 0; i < 50; ++i) total += h.take_resend({1, std::vector<uint16_t>(500, 0)}, peer, peer, i * 10).size();
  EXPECT_EQ(total, kMaxResendsPerFragment);

  // A request for everything of a huge message is served in parts, least
  // resent first.
  h.add(2, cut(media(PacketType::Video, kMaxFragmentedPayload), 2));
  const auto first = h.take_resend({2, {}}, peer, peer, 1000);
  EXPECT_EQ(first.size(), kMaxResendsPerRequest);
  EXPECT_EQ(header_of(first.front()).index, 0u);
  const auto second = h.take_resend({2, {}}, peer, peer, 1100);
  ASSERT_EQ(second.size(), kMaxResendsPerRequest);
  EXPECT_EQ(header_of(second.front()).index, kMaxResendsPerRequest);
}

TEST(SendHistory, KeepsAtMost512MessagesAnd6MiB) {
  SendHistory h;
  for (uint32_t n = 1; n <= 600; ++n) h.add(n, cut(media(PacketType::Audio, 100), n));
  EXPECT_EQ(h.size(), kMaxHistoryMessages);
  const UdpAddress peer{"127.0.0.1", 7000};
  EXPECT_TRUE(h.take_resend({88, {}}, peer, peer, 0).empty());
  EXPECT_EQ(h.take_resend({600, {}}, peer, peer, 0).size(), 1u);
  for (uint32_t n = 1; n <= 10; ++n) h.add(1000 + n, cut(media(PacketType::Video, 1000000), n));
  EXPECT_LE(h.bytes(), kMaxHistoryBytes);
  EXPECT_LT(h.size(), kMaxHistoryMessages);
}
