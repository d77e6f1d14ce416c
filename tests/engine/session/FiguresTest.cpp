// The pure rules of the session engine: display names, the frame-rate cap
// the round trip of a Pong and the TCP punch announcement.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/session/DisplayNames.h"
#include "engine/session/FpsGovernor.h"
#include "engine/session/SessionEngine.h"

using namespace kelvaron;

namespace {

DisplayEntry display(uint32_t id, int32_t x, int32_t y, uint32_t flags, const std::string& name, int32_t w = 1920,
                     int32_t h = 1080) {
  DisplayEntry d;
  d.id = id;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.flags = flags;
  d.name = name;
  return d;
}

constexpr uint32_t kNumbered = kDisplayNumbered;

TEST(DisplayNames, NumberInDesktopOrderWithMarksAndModels) {
  struct Case {
    std::vector<DisplayEntry> records;
    std::vector<std::wstring> names;
  } cases[] = {
      // Two of one model, the primary on the right.
      {{display(0, 1920, 0, kNumbered | kDisplayPrimary, "M"), display(1, 0, 0, kNumbered, "M", 1280, 1024)},
       {L"显示器 2 · 主屏 · M · 1920×1080", L"显示器 1 · M · 1280×1024"}},
      // Generic models are no names.
      {{display(0, 0, 0, kNumbered, "Generic PnP Monitor")}, {L"显示器 1"}},
      {{display(4, 0, 0, 0, "generic pnp monitor")}, {L"显示器 5"}},
      {{display(0, 0, 0, kNumbered, "Default Monitor")}, {L"显示器 1"}},
      // A virtual primary carries both marks, primary first.
      {{display(0, 0, 0, kNumbered | kDisplayPrimary | kDisplayVirtual, "")}, {L"显示器 1 · 主屏 · 虚拟屏"}},
      // Same x: the smaller y first; different models carry no sizes.
      {{display(0, 0, 1080, kNumbered, "A"), display(1, 0, 0, kNumbered, "B")},
       {L"显示器 2 · A", L"显示器 1 · B"}},
      // A host that does not number its displays: the plain model.
      {{display(0, 0, 0, 0, "DELL U2720Q")}, {L"DELL U2720Q"}},
  };
  for (const Case& c : cases) EXPECT_EQ(display_names(c.records), c.names);
}

TEST(FpsGovernor, FallsAfterTwoBehindPeriodsAndClimbsBackByAQuarter) {
  FpsGovernor g;
  g.judge(40, 10, 0);
  EXPECT_EQ(g.cap, 0u);  // one behind period is not enough
  g.judge(40, 10, 0);
  EXPECT_EQ(g.cap, 36u);

  FpsGovernor few;
  few.judge(8, 3, 800);
  few.judge(8, 3, 800);
  EXPECT_EQ(few.cap, 10u);

  // Drops count as behind only when they are a quarter of what was shown.
  FpsGovernor drops;
  drops.judge(60, 5, 0);
  drops.judge(60, 5, 0);
  EXPECT_EQ(drops.cap, 0u);
  drops.judge(60, 15, 0);
  drops.judge(60, 15, 0);
  EXPECT_EQ(drops.cap, 54u);

  for (const uint32_t next : {45u, 56u, 70u, 87u, 108u, 0u}) {
    for (int i = 0; i < 9; ++i) g.judge(60, 0, 100);
    EXPECT_NE(g.cap, next == 0 ? 0u : next);
    g.judge(60, 0, 100);
    EXPECT_EQ(g.cap, next);
  }
}

TEST(PongRoundTrip, CapsTheRoundTripAndFindsTheOldestUnansweredPing) {
  EXPECT_EQ(pong_round_trip(1000000, static_cast<uint32_t>(1000000 - 70000)), 60000u);
  EXPECT_EQ(pong_round_trip(0x100000005LL, 0xFFFFFFFBu), 10u);  // across the 32-bit wrap
  // Pings at 0, 400 and 800; the Pong of the first at 900.
  const int64_t base = 5000000;
  const uint32_t rtt = pong_round_trip(base + 900, static_cast<uint32_t>(base));
  EXPECT_EQ(rtt, 900u);
  EXPECT_EQ(oldest_unanswered_ping(base + 800, base + 900, rtt), base + 400);
  // The Pong of the last Ping: none is out any more.
  EXPECT_EQ(oldest_unanswered_ping(base + 800, base + 900, 100), 0);
}

}  // namespace

namespace {

TEST(TcpPunchCandidates, OneLinePerDistinctAddressWithinTheLimits) {
  using kelvaron::Endpoint;
  EXPECT_EQ(kelvaron::tcp_punch_candidates({Endpoint{"203.0.113.7", 40001}}), "203.0.113.7:40001\n");
  EXPECT_EQ(kelvaron::tcp_punch_candidates({Endpoint{"2001:db8::1", 443}}), "[2001:db8::1]:443\n");
  EXPECT_EQ(kelvaron::tcp_punch_candidates({Endpoint{"a", 1}, Endpoint{"a", 1}, Endpoint{"b", 2}}), "a:1\nb:2\n");
  std::vector<Endpoint> many;
  for (int i = 0; i < 20; ++i) many.push_back(Endpoint{"10.0.0." + std::to_string(i), 1000});
  const std::string eight = kelvaron::tcp_punch_candidates(many);
  EXPECT_EQ(std::count(eight.begin(), eight.end(), '\n'), 8);
  // A line that would pass 512 bytes is left out with everything after it.
  const std::string long_host(300, 'h');
  EXPECT_EQ(kelvaron::tcp_punch_candidates({Endpoint{long_host, 1}, Endpoint{long_host, 2}, Endpoint{"c", 3}}),
            long_host + ":1\n");
}

}  // namespace
