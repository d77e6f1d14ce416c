/*
 * Checks Wake-on-LAN from text to wire. MAC lists are parsed and formatted, carried in a host
 * facts packet, and picked from adapter descriptions, and one limit on their number holds
 * throughout. Destinations are worked out as plain data first; then real magic packets are sent
 * and read back on sockets that were opened beforehand. The last test compares the machine's own
 * adapters with the MACs given in the environment.
 */
#include "core/lan/WakeOnLan.h"

#include <algorithm>

#include "core/lan/LanTestSupport.h"
#include "core/net/Net.h"
#include "core/base/Text.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

TEST(MacList, ParsesTextsAsTheyAreTypedOrStored) {
  struct Case {
    const char* text;
    const char* parsed;  // format_mac_list of the result
  };
  // Bad entries are dropped one by one without spoiling their neighbours, and repeats are merged:
  // the first text names 00:11:22:AA:BB:CC twice and yields it once. The group bit is the lowest
  // bit of the first byte, so 0x32 passes and 0x33 does not. Of five valid addresses the first
  // four stay.
  const Case cases[] = {
      {"00-11-22-AA-bb-cc;001122aabbcc, 32:44:55:66:77:88", "00:11:22:AA:BB:CC,32:44:55:66:77:88"},
      {"00-11-22-AA-bb-cc, 33:44:55:66:77:88", "00:11:22:AA:BB:CC"},  // 0x33: group bit
      {"  00 1a 2b 3c 4d 5e  ", "00:1A:2B:3C:4D:5E"},
      {"001A2B3C4D5E0", ""},                // thirteen digits
      {"001A2B3C4D5", ""},                  // eleven digits
      {"00.1A.2B.3C.4D.5E", ""},            // a dot is not a separator
      {"001A2B3C4D5G", ""},                 // not hexadecimal
      {"000000000000", ""},                 // all zero
      {"01:00:5E:00:00:01", ""},            // group bit
      {"FF:FF:FF:FF:FF:FF", ""},            // broadcast
      {"bad,,;001A2B3C4D5E;", "00:1A:2B:3C:4D:5E"},
      {"", ""},
      {"02:00:00:00:00:01,02:00:00:00:00:02,02:00:00:00:00:03,02:00:00:00:00:04,02:00:00:00:00:05",
       "02:00:00:00:00:01,02:00:00:00:00:02,02:00:00:00:00:03,02:00:00:00:00:04"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_mac_list(parse_mac_list(c.text)), c.parsed) << c.text;
}

TEST(MacList, FormatsUpperCaseAndSkipsWhatCannotBeWoken) {
  EXPECT_EQ(format_mac_list({{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}}), "00:1A:2B:3C:4D:5E");
  // A default MacAddress is all zero, which formatting skips just as parsing does.
  EXPECT_EQ(format_mac_list({MacAddress{}, MacAddress{}}), "");
  EXPECT_EQ(format_mac_list({{0x01, 0, 0, 0, 0, 1}, {0x0a, 0xbc, 0, 0, 0, 1}}), "0A:BC:00:00:00:01");
  std::vector<MacAddress> five;
  // Five distinct addresses, one more than the limit, so the round trip through text must come
  // back shortened to `kMaxWakeMacs`.
  for (uint8_t i = 1; i <= 5; ++i) five.push_back({0x02, 0, 0, 0, 0, i});
  EXPECT_EQ(parse_mac_list(format_mac_list(five)).size(), kMaxWakeMacs);
}

TEST(HostFacts, CarriesTheMacListBothWays) {
  const std::vector<MacAddress> macs{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
  const Packet p = make_host_facts(macs);
  EXPECT_EQ(p.type, static_cast<uint32_t>(PacketType::HostFacts));
  EXPECT_EQ(p.a + p.b + p.sub, 0u);
  EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), "mac=00:1A:2B:3C:4D:5E,02:11:22:33:44:55\n");
  // Filled with a dummy address beforehand, to show that parsing replaces the list instead of
  // adding to it.
  std::vector<MacAddress> back{{9, 9, 9, 9, 9, 9}};
  ASSERT_TRUE(parse_host_facts(p, &back));
  EXPECT_EQ(back, macs);
}

TEST(HostFacts, ReadsLinesAndRefusesOversizedPayloads) {
  auto facts = [](const std::string& text) {
    Packet p;
    p.type = static_cast<uint32_t>(PacketType::HostFacts);
    p.payload.assign(text.begin(), text.end());
    return p;
  };
  std::vector<MacAddress> out;
  // Carriage returns are tolerated, and keys other than `mac` are passed over.
  ASSERT_TRUE(parse_host_facts(facts("ver=1\r\nmac=00:1A:2B:3C:4D:5E\r\n"), &out));
  EXPECT_EQ(format_mac_list(out), "00:1A:2B:3C:4D:5E");

  // A packet without a `mac` line is still valid and empties the list, so the address from the
  // parse above must not survive.
  ASSERT_TRUE(parse_host_facts(facts("ver=2\n"), &out));
  EXPECT_TRUE(out.empty());

  EXPECT_FALSE(parse_host_facts(facts("mac=00:1A:2B:3C:4D:5E\n"), nullptr));
  // The `mac` line is 22 bytes long (4 + 17 + 1), so 1003 filler bytes make 1025, one above the
  // accepted size. Cut to 1024 the packet parses, and the filler line is ignored.
  const std::string big = "mac=00:1A:2B:3C:4D:5E\n" + std::string(1025 - 22, 'x');
  ASSERT_EQ(big.size(), 1025u);
  // A different address than the one in the packet, so the final check can only pass if the
  // accepted parse wrote the list.
  out = {{0x02, 0, 0, 0, 0, 1}};
  EXPECT_FALSE(parse_host_facts(facts(big), &out));
  EXPECT_TRUE(parse_host_facts(facts(big.substr(0, 1024)), &out));
  EXPECT_EQ(format_mac_list(out), "00:1A:2B:3C:4D:5E");
}

TEST(AdapterMacs, PicksWakeableAdaptersGatewayFirst) {
  auto nic = [](uint8_t last, bool gateway, uint32_t type = 6, bool up = true, bool unicast = true) {
    AdapterHardware a;
    a.up = up;
    a.has_unicast = unicast;
    a.if_type = type;
    a.address = {0x02, 0, 0, 0, 0, last};
    a.has_gateway = gateway;
    return a;
  };
  // Two addresses that must be refused although their adapters have a gateway: 0x03 sets the group
  // bit, and the other has seven bytes instead of six.
  AdapterHardware group = nic(7, true);
  group.address[0] = 0x03;
  AdapterHardware long_address = nic(8, true);
  long_address.address.push_back(0);
  const std::vector<AdapterHardware> adapters{
      nic(1, false),     nic(2, true, 71), nic(3, true, 24),      nic(4, true, 6, false),
      nic(5, true, 6, true, false),        group,                 long_address,
      nic(2, false),     nic(6, false),    nic(9, false),         nic(10, true)};
  // Adapters with a gateway come first, each group in list order: 2 and 10, then 1 and 6. The
  // second 2 is a repeat, and 9 would be the fifth. Adapter 3 fails on its type, 4 is down, and 5
  // has no unicast address.
  EXPECT_EQ(format_mac_list(pick_adapter_macs(adapters)),
            "02:00:00:00:00:02,02:00:00:00:00:0A,02:00:00:00:00:01,02:00:00:00:00:06");
}

TEST(WakeDestinations, LimitedBroadcastFirstThenEachSubnetOncePerPort) {
  using D = WakeDestination;
  EXPECT_EQ(wake_destinations({"192.168.1.255"}, ""),
            (std::vector<D>{{"255.255.255.255", 9}, {"255.255.255.255", 7}, {"192.168.1.255", 9}, {"192.168.1.255", 7}}));
  // The repeated subnet counts once and the IPv6 text is dropped. The extra destination comes last
  // and is used with its own port only, not with 9 and 7.
  EXPECT_EQ(wake_destinations({"10.77.0.255", "10.77.0.255", "fe80::1"}, "127.0.0.1:4000"),
            (std::vector<D>{{"255.255.255.255", 9},
                            {"255.255.255.255", 7},
                            {"10.77.0.255", 9},
                            {"10.77.0.255", 7},
                            {"127.0.0.1", 4000}}));
  // Two entries mean that just the limited broadcast on ports 9 and 7 is left: the extra
  // destination needs a numeric address and a port, so a host name or a bare address is ignored.
  EXPECT_EQ(wake_destinations({}, "localhost:4000").size(), 2u);
  EXPECT_EQ(wake_destinations({}, "127.0.0.1").size(), 2u);
  EXPECT_EQ(wake_destinations({}, "255.255.255.255:9").size(), 2u);  // already there
}

TEST(WakeOnLan, MagicPacketsReachListenersOnTheLan) {
  // Clears any echo destination set from outside, so that only the one this test sets below takes
  // part in the count.
  kvtest::EnvOverride no_echo(L"KELVARON_WAKE_ECHO", std::nullopt);
  EXPECT_EQ(wake_magic_packet({}), 0);

  // The listeners must be bound before anything is sent, since UDP keeps nothing for a socket that
  // is opened later.
  const SOCKET port9 = kvtest::open_lan_socket(9);
  const SOCKET port7 = kvtest::open_lan_socket(7);
  const SOCKET echo = kvtest::open_lan_socket(0);
  ASSERT_NE(port9, 0u);
  ASSERT_NE(port7, 0u);
  ASSERT_NE(echo, 0u);
  const std::wstring echo_text = L"127.0.0.1:" + std::to_wstring(local_port(echo));
  kvtest::EnvOverride with_echo(L"KELVARON_WAKE_ECHO", echo_text);

  // Two addresses on two ports plus the echo make 5 packets per MAC, so two MACs make the 10
  // expected below.
  const std::vector<MacAddress> macs = parse_mac_list("02:AA:BB:CC:DD:01,02:AA:BB:CC:DD:02");
  // 255.255.255.255 and 10.77.0.255 (both veth ends share one subnet) on
  // ports 9 and 7, and the echo: five packets per MAC.
  EXPECT_EQ(wake_magic_packet(macs), 10);

  const auto first = magic_packet(macs[0]);
  const auto second = magic_packet(macs[1]);
  // Six bytes of 0xFF and 16 copies of the MAC: 6 + 16 * 6 = 102. The last copy therefore starts
  // at offset 96.
  ASSERT_EQ(first.size(), 102u);
  EXPECT_TRUE(std::all_of(first.begin(), first.begin() + 6, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::equal(first.begin() + 96, first.end(), macs[0].begin()));

  for (SOCKET s : {port9, port7}) {
    const auto got = kvtest::receive_until_quiet(s, 300);
    // Each port hears the limited and the directed broadcast of both MACs.
    size_t of_first = 0, of_second = 0;
    for (const auto& d : got) {
      // The size has to be asserted first: the comparisons below take no end for the expected
      // packet and would read past it if a longer datagram came.
      ASSERT_EQ(d.bytes.size(), 102u);
      if (std::equal(d.bytes.begin(), d.bytes.end(), first.begin())) ++of_first;
      else if (std::equal(d.bytes.begin(), d.bytes.end(), second.begin())) ++of_second;
      else ADD_FAILURE() << "not a magic packet of either MAC";
    }
    // A lower bound, so additional copies of a broadcast do not fail the test.
    EXPECT_GE(of_first, 2u);
    EXPECT_GE(of_second, 2u);
  }
  const auto echoed = kvtest::receive_until_quiet(echo, 300);
  // Exact here, unlike above: the echo is a single unicast destination and gets one packet per
  // MAC. Their order shows that the MACs are sent in list order.
  ASSERT_EQ(echoed.size(), 2u);
  EXPECT_TRUE(std::equal(echoed[0].bytes.begin(), echoed[0].bytes.end(), first.begin()));
  EXPECT_TRUE(std::equal(echoed[1].bytes.begin(), echoed[1].bytes.end(), second.begin()));
  close_socket(port9);
  close_socket(port7);
  close_socket(echo);
}

TEST(WakeOnLan, AdapterMacsAreTheVethPair) {
  // run.sh passes the MACs Linux gave the veth pair; loopback has none.
  const std::vector<MacAddress> expected = parse_mac_list(get_env("KELVARON_LAN_MACS"));
  // Stops the test when the variable is missing or malformed, so that two empty lists cannot pass
  // as equal.
  ASSERT_EQ(expected.size(), 2u);
  std::vector<MacAddress> got = adapter_macs();
  // Both lists are sorted because `adapter_macs` may put adapters in another order than the
  // variable does. Comparing them as text makes a mismatch readable.
  std::sort(got.begin(), got.end());
  std::vector<MacAddress> want = expected;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(format_mac_list(got), format_mac_list(want));
}

}  // namespace
}  // namespace kelvaron
