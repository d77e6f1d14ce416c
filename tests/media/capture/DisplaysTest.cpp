// The display list on Wine's one Xvfb output, the numbering and splitting
// rules on made-up lists, and the frame-rate rule.
#include "core/base/Text.h"
#include "media/capture/Displays.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

DisplayRecord named(const wchar_t* device, int32_t left = 0) {
  DisplayRecord r;
  r.device_name = device;
  r.left = left;
  r.width = 100;
  r.height = 100;
  return r;
}

TEST(Displays, ListsTheXvfbScreen) {
  const std::vector<DisplayRecord> list = enum_displays();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, 1u);
  EXPECT_EQ(list[0].flags, 0x9u);
  EXPECT_EQ(displays_text(list), "\\\\.\\DISPLAY1@0,0:1920x1080*;");
  const std::vector<DisplayEntry> entries = display_list(list);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].width, 1920);
  EXPECT_EQ(entries[0].name, list[0].name);
}

// The host looks at the displays every two seconds: DXGI is asked once while
// the monitors stay as they are, and the listings agree.
TEST(Displays, AsksDxgiAgainOnlyWhenTheMonitorsChange) {
  const std::string first = displays_text(enum_displays());
  const uint64_t listings = display_listings_for_tests();
  EXPECT_GE(listings, 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(displays_text(enum_displays()), first);
  EXPECT_EQ(display_listings_for_tests(), listings);
}

// "2": the one screen as two halves, the second of them marked virtual in a
// dry run of the virtual display.
TEST(Displays, SimulatesASecondDisplay) {
  {
    kvtest::EnvOverride env(L"KELVARON_FAKE_DISPLAYS", L"2");
    const std::vector<DisplayRecord> list = enum_displays();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(displays_text(list), "\\\\.\\DISPLAY1@0,0:960x1080*;\\\\.\\DISPLAY1@960,0:960x1080;");
    EXPECT_EQ(list[1].id, 2u);
    EXPECT_EQ(list[1].flags & kDisplayFlagPrimary, 0u);
    EXPECT_EQ(list[1].flags & kDisplayFlagVirtual, 0u);
    virtual_display_dry_run = true;
    EXPECT_EQ(enum_displays()[1].flags & kDisplayFlagVirtual, kDisplayFlagVirtual);
    virtual_display_dry_run = false;
  }
  EXPECT_EQ(enum_displays().size(), 1u) << "the setting is read at every listing";
}

// "small": a test host whose picture nobody looks at sees only the screen's
// top-left corner.
TEST(Displays, SimulatesASmallDisplay) {
  kvtest::EnvOverride env(L"KELVARON_FAKE_DISPLAYS", L"small");
  EXPECT_EQ(displays_text(enum_displays()), "\\\\.\\DISPLAY1@0,0:320x240*;");
}

TEST(Displays, NumbersAfterTheDeviceNames) {
  std::vector<DisplayRecord> list = {named(L"\\\\.\\DISPLAY5"), named(L"\\\\.\\DISPLAY2"), named(L"Other"),
                                     named(L"\\\\.\\DISPLAY2"), named(L"\\\\.\\DISPLAY0"),
                                     named(L"\\\\.\\DISPLAY12345"), named(L"\\\\.\\DISPLAYx")};
  number_displays(list);
  std::vector<uint32_t> ids;
  for (const auto& r : list) {
    ids.push_back(r.id);
    EXPECT_EQ(r.flags & kDisplayFlagNumbered, kDisplayFlagNumbered);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{2, 5, 101, 102, 103, 104, 105}));
  EXPECT_EQ(list[2].device_name, L"Other");          // first unnumbered keeps its order
  EXPECT_EQ(list[3].device_name, L"\\\\.\\DISPLAY2");  // the second DISPLAY2
}

TEST(Displays, SplitsOnlyASingleWideEnoughDisplay) {
  std::vector<DisplayRecord> one = {named(L"\\\\.\\DISPLAY1")};
  one[0].id = 1;
  one[0].width = 5;
  one[0].flags = kDisplayFlagPrimary;
  split_single_display(one, true);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].width, 2);
  EXPECT_EQ(one[1].left, 2);
  EXPECT_EQ(one[1].width, 3);
  EXPECT_EQ(one[1].flags, kDisplayFlagVirtual);
  std::vector<DisplayRecord> narrow = {named(L"a")};
  narrow[0].width = 3;
  split_single_display(narrow, false);
  EXPECT_EQ(narrow.size(), 1u);
  split_single_display(one, false);
  EXPECT_EQ(one.size(), 2u);
}

TEST(Displays, FrameRateFollowsTheSettingOrTheDisplay) {
  struct Case {
    uint32_t setting;
    int refresh;
    uint32_t expected;
  };
  const Case cases[] = {{0, 59, 59}, {0, 165, 144}, {240, 59, 240}, {360, 0, 360}, {0, 0, 60},
                        {0, 1, 60},  {0, -1, 60},   {75, 100, 100}, {0, 24, 24},  {30, 144, 30}};
  for (const Case& c : cases)
    EXPECT_EQ(frame_rate_for_setting(c.setting, c.refresh), c.expected) << c.setting << " " << c.refresh;
  EXPECT_EQ(display_frame_rate(0), 60u);  // Xvfb reports 0 Hz
}

}  // namespace
}  // namespace kelvaron
