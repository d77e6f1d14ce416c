// The small datagrams and rules of the UDP path: probes, the public-address
// query, the relay framing, the NAT port-step prediction, the candidate
// filter and the loss simulation.
#include <gtest/gtest.h>

#include <cstring>

#include "core/link/MediaFragments.h"
#include "core/link/UdpPath.h"

using namespace kelvaron;

TEST(UdpPath, ProbeAndAnswerAre36BytesWithOnlyMagicAndFlags) {
  for (bool answer : {false, true}) {
    const std::vector<uint8_t> p = make_path_probe(answer);
    ASSERT_EQ(p.size(), 36u);
    EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "KV03");
    MediaHeader h;
    ASSERT_TRUE(read_media_header(p.data(), p.size(), &h));
    EXPECT_EQ(h.flags, answer ? 4 : 2);
    std::vector<uint8_t> rest(p.begin() + 4, p.end());
    rest[12] = 0;  // the flags
    EXPECT_EQ(rest, std::vector<uint8_t>(32, 0));
  }
}

TEST(UdpPath, PublicQueryCarriesKindAndIdentifier) {
  const std::vector<uint8_t> q = make_public_query(0x0102030405060708ull);
  ASSERT_EQ(q.size(), 32u);
  EXPECT_EQ(std::string(q.begin(), q.begin() + 4), "KVP1");
  EXPECT_EQ(q[4], 1);
  const uint8_t id[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(q.data() + 5, id, 8), 0);
  EXPECT_EQ(std::vector<uint8_t>(q.begin() + 13, q.end()), std::vector<uint8_t>(19, 0));
}

TEST(UdpPath, RelayHeaderIsMagicAndTicket) {
  uint8_t ticket[16];
  for (int i = 0; i < 16; ++i) ticket[i] = static_cast<uint8_t>(0xA0 + i);
  const auto h = make_relay_header(ticket);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "KVR1");
  EXPECT_EQ(std::memcmp(h.data() + 4, ticket, 16), 0);
}

TEST(UdpPath, PortStepPrediction) {
  struct Case {
    uint16_t first, second;
    bool ok;
    uint16_t predicted;
  } cases[] = {
      {40000, 40004, true, 40008},
      {40000, 40001, true, 40002},
      {40000, 40064, true, 40128},
      {40000, 40065, false, 0},  // a step of 65 is no pattern
      {40004, 40000, false, 0},  // going down
      {40000, 40000, false, 0},
      {0, 4, false, 0},
      {65500, 65530, false, 0},  // beyond the last port
  };
  for (const Case& c : cases) {
    uint16_t p = 0;
    EXPECT_EQ(predict_peer_port(c.first, c.second, &p), c.ok) << c.first << " " << c.second;
    if (c.ok) {
      EXPECT_EQ(p, c.predicted);
    }
  }
}

TEST(UdpPath, CandidateHostFilter) {
  struct Case {
    const char* host;
    bool dual_stack;
    bool usable;
  } cases[] = {
      {"127.0.0.1", false, false},
      {"192.168.1.20", false, true},
      {"0.0.0.0", false, false},
      {"255.255.255.255", false, false},
      {"host.example", false, false},
      {"", true, false},
      {"2400:cb00::1", true, true},
      {"2400:cb00::1", false, false},  // an IPv4-only socket cannot reach it
      {"2001:db8::1", true, false},    // documentation
      {"2001:0:1::1", true, false},    // Teredo
      {"2002:c000:204::1", true, false},  // 6to4
      {"fd00::1", true, false},        // unique local
      {"::1", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(candidate_host_usable(c.host, c.dual_stack), c.usable) << c.host;
  // Two links on one test machine.
  EXPECT_TRUE(candidate_host_usable("127.0.0.1", false, true));
  EXPECT_FALSE(candidate_host_usable("0.0.0.0", false, true));
}

TEST(UdpPath, DropSimulationStartsBurstsAtTheGivenRate) {
  DropSimulator sim(0x12345678u);
  int dropped = 0, bursts = 0;
  bool previous = false;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    const bool d = sim.drop(100, 3);
    if (d) ++dropped;
    if (d && !previous) ++bursts;
    previous = d;
  }
  // About one datagram in ten starts a burst of three: on average nine pass,
  // then three are lost.
  EXPECT_NEAR(dropped / static_cast<double>(n), 0.25, 0.02);
  EXPECT_GT(bursts, n / 20);

  DropSimulator off(1);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(off.drop(0, 3));

  // A burst below 1 means 2.
  DropSimulator two(7);
  int run = 0;
  for (int i = 0; i < 100000 && run == 0; ++i) {
    if (two.drop(1, 0)) {
      run = 1;
      while (two.drop(0, 0)) ++run;
    }
  }
  EXPECT_EQ(run, 2);
}
