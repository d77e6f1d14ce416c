// The saved place's text and its fitting to the monitors there are now.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/session/WindowPlace.h"

using namespace kelvaron;

namespace {

TEST(PlaceRules, ParsesOnlySixPlainNumbersInTheirRanges) {
  PlaceRecord p;
  ASSERT_TRUE(parse_placement("0,0,1,1,0,48", &p));
  EXPECT_EQ(p.right, 1);
  EXPECT_EQ(p.dpi, 48);
  ASSERT_TRUE(parse_placement("-1000000,1000000,100000,100000,1,960", &p));
  EXPECT_EQ(p.left, -1000000);
  EXPECT_EQ(p.bottom, 1100000);
  EXPECT_TRUE(p.maximized);
  ASSERT_TRUE(parse_placement("-5,-5,800,600,1,120", &p));
  EXPECT_EQ(placement_text(p), "-5,-5,800,600,1,120");
  for (const char* bad : {"+5,0,10,10,0,96", "5,0,10,10,0,96,7", "5,,10,10,0,96", "2147483648,0,10,10,0,96",
                          "5,0,0,10,0,96", "5,0,10,10,0,47", "1,2,3,4,5,6", "1,2,3,4,0,96 ", " 1,2,3,4,0,96",
                          "1000001,0,10,10,0,96", "5,0,100001,10,0,96", "5,0,10,10,2,96", "5,0,10,10,0,961",
                          "99999999999999999999,0,10,10,0,96", "-,0,10,10,0,96", "", "5,0,10,10,0"}) {
    EXPECT_FALSE(parse_placement(bad, &p)) << bad;
  }
}

TEST(PlaceRules, FitsThePlaceToTheMonitorItOverlapsMost) {
  const std::vector<MonitorArea> one{{0, 0, 1920, 1040, 96}};
  PlaceRecord saved{100, 80, 1300, 880, false, 96};
  PlaceRecord out;
  ASSERT_TRUE(clamp_placement(saved, one, &out));
  EXPECT_EQ(placement_text(out), "100,80,1200,800,0,96");
  // The same place on a 144-DPI monitor: one and a half times, held to the work area.
  ASSERT_TRUE(clamp_placement(saved, {{0, 0, 1920, 1040, 144}}, &out));
  EXPECT_EQ(placement_text(out), "100,0,1800,1040,0,144");

  // A monitor that is gone: centred on the current (first) one, at least 640 x 360 DIPs.
  const std::vector<MonitorArea> two{{0, 0, 1920, 1040, 144}, {1920, 0, 3840, 1040, 96}};
  ASSERT_TRUE(clamp_placement(PlaceRecord{5000, 200, 5300, 400, true, 96}, two, &out));
  EXPECT_EQ(placement_text(out), "480,250,960,540,1,144");
  // Sticking out of the second monitor: pushed inside there at its size.
  ASSERT_TRUE(clamp_placement(PlaceRecord{3500, 900, 4300, 1500, false, 96}, two, &out));
  EXPECT_EQ(placement_text(out), "3040,440,800,600,0,96");
  // Larger than the work area: the whole area.
  ASSERT_TRUE(clamp_placement(PlaceRecord{-50, -50, 3000, 2000, false, 96}, one, &out));
  EXPECT_EQ(placement_text(out), "0,0,1920,1040,0,96");
  // Unusable monitors only: no place.
  EXPECT_FALSE(clamp_placement(saved, {{0, 0, 0, 0, 96}}, &out));
  EXPECT_FALSE(clamp_placement(saved, {}, &out));
}

}  // namespace
