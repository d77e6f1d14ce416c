// What the pane sends the host and stores in the engine: the host's
// permission grants turning view-only on and off, display choices, wishes
// refused in view-only, and sound following the visible tab. Against the
// scripted host, whose lines say what arrived.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/pane/PaneTesting.h"
#include "core/base/Text.h"
#include "support/SessionHost.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using panetest::w;
using nlohmann::json;
using panetest::has;

namespace {

TEST(PaneWishes, PermissionsTurnViewOnlyOnAndOffWithOneNoteEach) {
  kvtest::ControllerSetup controller;
  kvtest::TempDir dir;
  // The grants are bit masks: 127 is all seven low bits, 126 lacks bit 0, and 254 is 126 with bit
  // 7 added. Only the low seven count (254 & 127 = 126), so the second grant changes nothing and
  // must bring no second note.
  kvtest::SessionHost host({.key_file = dir / L"host.key",
                            .script = "hello;state;await:6:10;ctl:23:126;wait:200;ctl:23:254;wait:200;ctl:23:127"});
  ASSERT_TRUE(host.ok());
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  engine.start(utf8_to_wide(host.address()), L"", false, false);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.pane->viewOnly; }, 60000));
  EXPECT_TRUE(rig.pane->viewOnlyForced);
  EXPECT_TRUE(engine.view_only());
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !rig.pane->viewOnly; }, 30000));
  ASSERT_TRUE(host.wait_for([](const std::vector<json>& lines) {
    int n = 0;
    // The defaults 0 and -1 match neither 6 nor 21, so a line without these keys counts as no
    // match instead of throwing.
    for (const json& l : lines) n += l.value("type", 0) == 6 && l.value("kind", -1) == 21;
    return n >= 2;
  }));
  EXPECT_EQ(panetest::host_controls(host, 21), (std::vector<uint32_t>{1, 0}));
  const std::wstring missing = w("对方未开放：键盘鼠标");
  EXPECT_EQ(std::count(rig.banners.begin(), rig.banners.end(), missing), 1) << "254 counts as 126";
  // The second note waits its turn behind the first.
  const bool shownOrWaiting =
      has(rig.banners, w("对方已开放全部权限")) ||
      std::any_of(rig.pane->noteQueue.begin(), rig.pane->noteQueue.end(),
                  [](const PaneNote& n) { return n.text == w("对方已开放全部权限") && n.kind == kNoteInfo; });
  EXPECT_TRUE(shownOrWaiting);

  // Displays: only all of them or one the host listed is chosen.
  ASSERT_FALSE(rig.pane->displays.empty());
  // Messages of this kind may have gone out while connecting, so only those after this point are
  // compared below.
  const size_t before = panetest::host_controls(host, 11).size();
  // Neither -1 nor an index past the list is a choice. The engine holds -1 already, so it is the
  // list of sent messages below that proves both calls sent nothing.
  rig.pane->selectDisplay(-1);
  rig.pane->selectDisplay(static_cast<int>(rig.pane->displays.size()) + 5);
  EXPECT_EQ(engine.chosen_display(), -1);
  rig.pane->selectDisplay(-2);
  EXPECT_EQ(engine.chosen_display(), -2);
  ASSERT_TRUE(host.wait_for([&](const std::vector<json>&) { return panetest::host_controls(host, 11).size() > before; }));
  const std::vector<uint32_t> sent = panetest::host_controls(host, 11);
  // The choice of all displays, -2, travels as an unsigned 32-bit value: 0xFFFFFFFE.
  EXPECT_EQ(std::vector<uint32_t>(sent.begin() + static_cast<long>(before), sent.end()),
            std::vector<uint32_t>{0xFFFFFFFEu});
}

// The engine is never started here: the checks read what the pane stores in the engine and shows
// in its banner, with no host involved.
TEST(PaneWishes, ViewOnlyRefusesHostSideWishesAndSoundFollowsTheVisibleTab) {
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  SessionPane& pane = *rig.pane;
  pane.setViewOnly(true, true);
  EXPECT_EQ(pane.banner.text, w("已切换为仅观看"));
  pane.setPrivacyScreen(true);
  pane.setInputLock(true);
  EXPECT_FALSE(pane.privacyScreen);
  EXPECT_FALSE(engine.input_lock());
  pane.setViewOnly(false, true);
  EXPECT_EQ(pane.banner.text, w("已恢复控制"));
  // Turned on while in control, so that the call in view-only below has something to turn off.
  pane.setPrivacyScreen(true);
  EXPECT_TRUE(engine.privacy_screen());
  pane.setViewOnly(true, false);
  pane.setPrivacyScreen(false);
  EXPECT_FALSE(engine.privacy_screen()) << "turning it off works in view-only";

  // Each note below has had its time before the next comes.
  clock.advance(3000);
  // 126 withholds bit 0, keyboard and mouse, so the attempt to leave view-only below is refused
  // with a note giving the reason.
  engine.permissions.notify(126);
  clock.advance(3000);
  pane.setViewOnly(false, true);
  EXPECT_TRUE(pane.viewOnly);
  EXPECT_EQ(pane.banner.text, w("对方未授予键鼠权限，仅可观看"));

  EXPECT_TRUE(engine.host_sound());
  pane.setActive(false);
  EXPECT_FALSE(engine.host_sound());
  EXPECT_TRUE(engine.voice_paused());
  EXPECT_FALSE(engine.clip_send());
  pane.setActive(true);
  EXPECT_TRUE(engine.host_sound());
  EXPECT_TRUE(engine.clip_receive());

  // Values above the upper limit are cut to 400, not rejected.
  pane.setSharpen(500);
  EXPECT_EQ(pane.sharpen, 400);
  // The list is filled by hand, as no host sends one. From index 2, the last of three, the next
  // display wraps round to 0, and the shown mark moves along with the choice.
  pane.displays = {DisplayItem{0}, DisplayItem{1}, DisplayItem{2}};
  pane.selectDisplay(2);
  pane.nextDisplay();
  EXPECT_EQ(engine.chosen_display(), 0);
  EXPECT_TRUE(pane.displays[0].shown);
  EXPECT_FALSE(pane.displays[2].shown);
}

}  // namespace
