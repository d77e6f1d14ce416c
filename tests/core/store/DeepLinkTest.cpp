/*
 * Checks parse_deep_link with two tables of links. Accepted links must give the expected target
 * and the view-only or files mode, while refused links must return false and leave the caller's
 * DeepLink as it was.
 */
#include <gtest/gtest.h>

#include "core/store/DeepLink.h"

using namespace kelvaron;

namespace {

TEST(DeepLinks, AcceptedLinks) {
  // The scheme, the word connect and the mode are matched without regard to case, and unknown
  // parameters are skipped. When mode appears twice the last one counts, so "mode=view&mode=files"
  // sets files alone. A null target stands for the 64-letter host, which is built at run time.
  struct Case {
    std::string link;
    const char* target;
    bool view_only;
    bool files;
  } cases[] = {
      {"kelvaron://connect/123456789", "123456789", false, false},
      {"KELVARON:connect/123456789/?mode=view", "123456789", true, false},
      {"kelvaron://CONNECT/123456789///", "123456789", false, false},
      {"kelvaron://connect/123456789?mode=view&mode=files", "123456789", false, true},
      {"kelvaron://connect/123456789?x=1&MODE=FILES&", "123456789", false, true},
      {"kelvaron://connect/[fe80::1]:19000", "[fe80::1]:19000", false, false},
      {"kelvaron://connect/[::1]", "[::1]", false, false},
      {"kelvaron://connect/192.168.1.20:19000", "192.168.1.20:19000", false, false},
      {"kelvaron://connect/My-PC.lan", "My-PC.lan", false, false},
      {"kelvaron://connect/a:65535", "a:65535", false, false},
      {"kelvaron://connect/" + std::string(64, 'h'), nullptr, false, false},
  };
  for (const Case& c : cases) {
    DeepLink link;
    ASSERT_TRUE(parse_deep_link(c.link, &link)) << c.link;
    EXPECT_EQ(link.target, c.target ? std::string(c.target) : std::string(64, 'h')) << c.link;
    EXPECT_EQ(link.view_only, c.view_only) << c.link;
    EXPECT_EQ(link.files, c.files) << c.link;
  }
}

TEST(DeepLinks, RefusedLinks) {
  // Several entries sit just past a limit: 8 or 10 digits instead of 9, ports 0 and 65536, and a
  // host of 65 letters. The last link is 519 characters long.
  const std::string refused[] = {
      "kelvaron://connect/12345678",
      "kelvaron://connect/1234567890",
      "kelvaron://connect/host:0",
      "kelvaron://connect/host:65536",
      "kelvaron://connect/host:123456",
      "kelvaron://connect/host:",
      "kelvaron://open/123456789",
      "kelvaron://connect/",
      "kelvaron://connect",
      "kelvaron:",
      "kelvaro",
      "http://connect/123456789",
      "kelvaron://connect/-host",
      "kelvaron://connect/host.",
      "kelvaron://connect/ho_st",
      "kelvaron://connect/ho st",
      "kelvaron://connect/a/b",
      "kelvaron://connect/[1]",
      "kelvaron://connect/[fe80::1",
      "kelvaron://connect/[fe80::g]",
      "kelvaron://connect/[::1]x",
      "kelvaron://connect/" + std::string(65, 'h'),
      "kelvaron://connect/123456789?" + std::string(490, 'q'),
  };
  for (const std::string& link : refused) {
    DeepLink out;
    // A marker value, so that a refusal which had already written part of its result would show.
    out.target = "unchanged";
    EXPECT_FALSE(parse_deep_link(link, &out)) << link;
    EXPECT_EQ(out.target, "unchanged");
  }
}

}  // namespace
