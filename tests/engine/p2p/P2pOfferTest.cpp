// The offer text of the P2P negotiation and the public-address answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/p2p/P2pNegotiator.h"

using namespace kelvaron;

TEST(P2pOffer, ListsPublicIpv6AndPrivateCandidatesInOrder) {
  // IPv6 goes in brackets so that its own colons cannot be taken for the one before the port.
  // Parsing removes them again, and the order given is kept.
  const std::string text = build_offer_text({{"203.0.113.7", 40000}, {"2400:cb00::7", 5000}, {"192.168.1.9", 5000}});
  EXPECT_EQ(text, "203.0.113.7:40000\n[2400:cb00::7]:5000\n192.168.1.9:5000\n");
  const auto back = parse_peer_candidates(text);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].host, "2400:cb00::7");
  EXPECT_EQ(back[1].port, 5000);
}

TEST(P2pOffer, SkipsDuplicatesAndUnusableEntriesAndStopsAtEight) {
  std::vector<Endpoint> c;
  c.push_back({"10.0.0.1", 1000});
  c.push_back({"10.0.0.1", 1000});  // duplicate
  c.push_back({"", 1000});
  c.push_back({"10.0.0.2", 0});
  for (int i = 2; i < 12; ++i) c.push_back({"10.0.0." + std::to_string(i), 1000});
  const std::string text = build_offer_text(c);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  // rfind from position 0 can match only at the very start, so this is a test for a prefix. The
  // search from position 1 then shows that the duplicate is gone.
  EXPECT_EQ(text.rfind("10.0.0.1:1000\n", 0), 0u);
  EXPECT_EQ(text.find("10.0.0.1:1000\n", 1), std::string::npos);
  EXPECT_NE(text.find("10.0.0.8:1000\n"), std::string::npos);
  EXPECT_EQ(text.find("10.0.0.9:"), std::string::npos);
}

TEST(P2pOffer, NeverExceeds512Bytes) {
  std::vector<Endpoint> c;
  // 70 characters, a colon, five digits and a line feed make 77 bytes. Six lines take 462 bytes
  // and a seventh would make 539, so the text ends after a whole line instead of being cut inside
  // one.
  for (int i = 0; i < 8; ++i) c.push_back({std::string(70, static_cast<char>('a' + i)), 65535});
  const std::string text = build_offer_text(c);
  EXPECT_LE(text.size(), 512u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);  // 77 bytes a line
  EXPECT_EQ(text.back(), '\n');
}

TEST(P2pOffer, ParsesTheFirstEightGoodLines) {
  std::string text;
  text += "10.1.1.1\n";           // no port: skipped
  text += "10.1.1.2:0\n";         // port 0: skipped
  text += "  10.1.1.3:7000\r\n";  // white space around it is ignored
  text += "10.1.1.3:7000\n";      // duplicate
  for (int i = 4; i < 24; ++i) text += "10.1.1." + std::to_string(i) + ":7000\n";
  const auto c = parse_peer_candidates(text);
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[0].host, "10.1.1.3");
  EXPECT_EQ(c[0].port, 7000);
  EXPECT_EQ(c[7].host, "10.1.1.10");
  EXPECT_TRUE(parse_peer_candidates("").empty());
  EXPECT_EQ(parse_peer_candidates("1.2.3.4:5").size(), 1u) << "the last line needs no LF";
}

namespace {

// Builds an answer: a four-byte mark, the kind, the port with its high byte first, the length of
// the address, its text from offset 8, and the identifier from offset 24 with its low byte first.
// Port 40000 becomes 0x9C, 0x40. The size must be at least 8, because size - 8 is unsigned and
// would wrap.
std::vector<uint8_t> answer(uint8_t kind, uint16_t port, const std::string& host, uint64_t id, size_t size = 32) {
  std::vector<uint8_t> d(size, 0);
  std::memcpy(d.data(), "KVP1", 4);
  d[4] = kind;
  d[5] = static_cast<uint8_t>(port >> 8);
  d[6] = static_cast<uint8_t>(port);
  d[7] = static_cast<uint8_t>(host.size());
  std::memcpy(d.data() + 8, host.data(), std::min<size_t>(host.size(), size - 8));
  // The identifier is written last and only when all its eight bytes fit. Between offsets 8 and 24
  // there is room for 16 characters of address.
  if (size >= 32) {
    for (int i = 0; i < 8; ++i) d[24 + i] = static_cast<uint8_t>(id >> (8 * i));
  }
  return d;
}

}  // namespace

TEST(P2pOffer, PublicAnswerRules) {
  Endpoint e;
  auto good = answer(2, 40000, "198.51.100.4", 77);
  ASSERT_TRUE(parse_public_answer(good.data(), good.size(), &e, 77));
  EXPECT_EQ(e.host, "198.51.100.4");
  EXPECT_EQ(e.port, 40000);

  // Each case starts from the values of the good answer and breaks the rule named in its text,
  // which is printed if the answer is accepted after all.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } refused[] = {
      {"31 bytes", answer(2, 40000, "198.51.100.4", 77, 31)},
      {"kind 1", answer(1, 40000, "198.51.100.4", 77)},
      {"port 0", answer(2, 0, "198.51.100.4", 77)},
      {"address length 17", answer(2, 40000, "1111.2222.3333.4", 77)},
      {"a letter", answer(2, 40000, "198.51.100.x", 77)},
      {"another query", answer(2, 40000, "198.51.100.4", 78)},
      {"empty address", answer(2, 40000, "", 77)},
  };
  // The 17-byte text does not fit before offset 24 in full; its length byte is what counts.
  refused[3].bytes[7] = 17;
  for (const Case& c : refused) EXPECT_FALSE(parse_public_answer(c.bytes.data(), c.bytes.size(), &e, 77)) << c.what;
  // Without a place for the result even a good answer is refused.
  EXPECT_FALSE(parse_public_answer(good.data(), good.size(), nullptr, 77));

  // Identifier 0 answers any query; no expectation takes any identifier.
  auto unspecified = answer(2, 1234, "10.0.0.1", 0);
  EXPECT_TRUE(parse_public_answer(unspecified.data(), unspecified.size(), &e, 99));
  EXPECT_TRUE(parse_public_answer(good.data(), good.size(), &e, 0));
}
