// The session tabs: their widths, the overflow in a narrow window, closing by
// the mouse, and the tab list's log lines with live sessions.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/kit/Buttons.h"
#include "app/session/SessionTabs.h"
#include "app/session_bar/BarTesting.h"
#include "app/session_window/WindowTesting.h"
#include "core/base/Text.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/draw/TextStyles.h"
#include "ui/widget/Host.h"

using namespace kelvaron;

namespace {

// Measures on one line within a practically unlimited width, using the window's own text styles,
// so the expected widths follow whatever font is in use.
float body(const ui::LayoutContext& c, const std::wstring& text) {
  return c.styles->Measure(text, ui::TextStyle::Body, 1e6f, false).width;
}

// A tab is as wide as its title plus 81, held between 112 and 296 and never beyond the width
// offered.
TEST(Tabs, WidthsFollowTheTitleBetweenTheirLimits) {
  bartest::BarRig rig;
  ASSERT_TRUE(rig.ok);
  const ui::LayoutContext& c = rig.window.host->layoutContext;
  SessionTab tab;
  EXPECT_FLOAT_EQ(tab.Measure(c, 1e6f).width, 112);
  const std::wstring mid = utf8_to_wide("财务部-张三的电脑");
  // The limits less the fixed 81 give 31 and 215. A title of 100 would make a tab of 181; outside
  // that range a limit would decide the width and the sum below would not hold.
  ASSERT_GT(body(c, mid), 31);
  ASSERT_LT(body(c, mid), 215);
  tab.title = mid;
  EXPECT_NEAR(tab.Measure(c, 1e6f).width, body(c, mid) + 81, 0.01);
  tab.title = std::wstring(60, L'W');
  ASSERT_GT(body(c, tab.title), 215);
  EXPECT_FLOAT_EQ(tab.Measure(c, 1e6f).width, 296);
  // The width offered wins over the upper limit: the same long title gets 150 instead of 296.
  EXPECT_FLOAT_EQ(tab.Measure(c, 150).width, 150);
  // Titles from hosts: huge, with control and direction characters.
  for (const std::wstring& bad : {std::wstring(10000, L'x'), std::wstring(L"a\x202E\x0007\x200F b \u00B7 c")}) {
    tab.title = bad;
    const float w = tab.Measure(c, 1e6f).width;
    EXPECT_GE(w, 112);
    EXPECT_LE(w, 296);
  }
}

// Two hosts share a name, so their labels gain the port, while the unique "lab pc" keeps its plain
// name.
TEST(Tabs, LiveTabsLogTheirListAndTellTwoAlikeHostsByPort) {
  kvtest::LogCapture log;
  bartest::BarRig rig;
  ASSERT_TRUE(rig.ok);
  bartest::HostTab* a = rig.connect("office pc");
  ASSERT_TRUE(a);
  bartest::HostTab* b = rig.connect("office pc");
  ASSERT_TRUE(b);
  ASSERT_TRUE(rig.connect("lab pc"));
  rig.window.showPane(b->pane);
  // The current index counts from zero, so the second pane is 1. The wait needs one such line; the
  // check after it rejects a repeat.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return log.count("session tabs: 3 open, current 1") > 0; }));
  EXPECT_EQ(log.count("session tabs: 3 open, current 1"), 1u);
  const std::string text = log.text();
  // The last labels line is the one read, as an earlier one could describe a shorter list.
  const size_t last = text.rfind("session tab labels: ");
  ASSERT_NE(last, std::string::npos);
  // With no newline after the line, find gives npos and substr simply runs to the end of the text.
  const std::string line = text.substr(last, text.find('\n', last) - last);
  const std::string expected = "office pc:" + std::to_string(a->host->port()) + " | office pc:" +
                               std::to_string(b->host->port()) + " | lab pc";
  EXPECT_NE(line.find(expected), std::string::npos) << line;
  TabStrip& strip = *rig.window.tabStrip;
  EXPECT_EQ(strip.count, 3);
  EXPECT_EQ(strip.active, 1);
  EXPECT_TRUE(strip.tabs[1]->active);
  EXPECT_FALSE(strip.tabs[0]->active);
  EXPECT_TRUE(wide_to_utf8(strip.tabs[0]->title).ends_with(":" + std::to_string(a->host->port())));
  EXPECT_EQ(strip.tabs[0]->state, kTabConnected);
}

TEST(Tabs, ANarrowWindowKeepsATabCountsTheOthersAndScrollsToTheActive) {
  bartest::BarRig rig;
  ASSERT_TRUE(rig.ok);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(rig.quiet(L"11111111" + std::to_wstring(i), utf8_to_wide("远程电脑 ") + std::to_wstring(i)));
  }
  rig.window.activate();
  // The size is given for 96 DPI and scaled: at 144 DPI, 640 by 400 becomes 960 by 600 pixels.
  rig.resize(MulDiv(640, static_cast<int>(rig.window.dpi), 96), MulDiv(400, static_cast<int>(rig.window.dpi), 96));
  TabStrip& strip = *rig.window.tabStrip;
  ASSERT_EQ(strip.count, 6);
  EXPECT_GE(strip.shownCount(), 1);
  EXPECT_LT(strip.shownCount(), 6);
  EXPECT_TRUE(strip.overflow->visible);
  // Shown and hidden tabs add up to the six open: with two shown, the chip counts four.
  EXPECT_EQ(strip.overflow->hidden, 6 - strip.shownCount());
  EXPECT_EQ(strip.overflow->tooltip, format_text(utf8_to_wide("另有 %1 个会话"), {std::to_wstring(6 - strip.shownCount())}));
  // The last tab opened is the active one and in view.
  EXPECT_TRUE(strip.tabs[5]->visible);
  EXPECT_FALSE(strip.tabs[0]->visible);
  rig.window.showPane(rig.window.tabs[0]);
  rig.window.host->UpdateLayout();
  EXPECT_TRUE(strip.tabs[0]->visible);
  EXPECT_FALSE(strip.tabs[5]->visible);
  // A hidden tab's unread messages show on the chip.
  rig.window.tabs[5]->unreadCount = 2;
  // The count was set straight on the pane, so the strip has to be synced before the chip can
  // reflect it.
  rig.window.syncTabs();
  rig.window.host->UpdateLayout();
  EXPECT_TRUE(strip.overflow->unread);
  EXPECT_NE(strip.overflow->tooltip.find(utf8_to_wide("有新消息")), std::wstring::npos);
}

TEST(Tabs, AMiddleClickClosesAndTheCloseZoneWantsItsReleaseInside) {
  bartest::BarRig rig;
  ASSERT_TRUE(rig.ok);
  SessionPane* a = rig.quiet(L"111111111", L"A");
  SessionPane* b = rig.quiet(L"222222222", utf8_to_wide("财务部-张三的电脑"));
  ASSERT_TRUE(a && b);
  // Injected mouse input goes to whatever lies under the pointer, so the window must be in front
  // first.
  ASSERT_TRUE(rig.toFront());
  rig.window.host->UpdateLayout();
  TabStrip& strip = *rig.window.tabStrip;
  SessionTab* active = strip.tabs[1];
  ASSERT_TRUE(active->active);
  // Pressed on the close zone, released outside the tab: nothing.
  const ui::Rect zone = active->closeZone();
  ASSERT_FALSE(zone.Empty());
  const RECT tabRect = bartest::screen_rect(rig.window, active);
  const float s = rig.window.scale;
  kvtest::mouse_to(tabRect.left + static_cast<int>((zone.left + zone.right) / 2 * s),
                   tabRect.top + static_cast<int>((zone.top + zone.bottom) / 2 * s));
  kvtest::pump_for(100);
  kvtest::mouse_button(0, true);
  kvtest::pump_for(100);
  kvtest::mouse_to(tabRect.left + 10, tabRect.bottom + static_cast<int>(80 * s));
  kvtest::pump_for(100);
  kvtest::mouse_button(0, false);
  // Nothing is expected to happen, so there is no condition to wait for; a fixed pause gives a
  // wrong close time to show.
  kvtest::pump_for(200);
  EXPECT_EQ(rig.window.tabs.size(), 2u);
  // Hovered, the inactive short tab (112 wide) shows no close button.
  SessionTab* inactive = strip.tabs[0];
  // The half unit above the minimum of 112 leaves room for rounding.
  ASSERT_LT(inactive->Width(), 112.5f);
  const POINT centre = kvtest::widget_centre(rig.window, inactive);
  // Injected like the drag above: an XTEST move right after injected button
  // events reached the window only 10 to 15 s later under Wine.
  kvtest::mouse_to(centre.x, centre.y);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return inactive->hovered; }));
  EXPECT_TRUE(inactive->closeZone().Empty());
  // A middle click closes it all the same.
  kvtest::click(centre.x, centre.y, 2);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.window.tabs.size() == 1; }));
  // The remaining pane must be b, which proves that the clicked tab closed and not the active one.
  EXPECT_EQ(rig.window.tabs[0], b);
}

TEST(Tabs, MorePanesThanThePoolShowNoActiveTabPastIt) {
  bartest::BarRig rig;
  ASSERT_TRUE(rig.ok);
  TabStrip& strip = *rig.window.tabStrip;
  // The first layout: no tab, a strip narrower than one.
  strip.bounds = {0, 0, 20, 36};
  strip.Layout(rig.window.host->layoutContext);
  EXPECT_EQ(strip.shownCount(), 0);
  // Starting at 10 keeps the number's tail at two digits, so the ids have equal length. One more
  // pane is opened than the strip has tabs.
  for (int i = 0; i < kTabPoolSize + 1; ++i) ASSERT_TRUE(rig.quiet(L"3333333" + std::to_wstring(10 + i)));
  rig.window.activate();
  rig.window.host->UpdateLayout();
  ASSERT_EQ(rig.window.tabs.size(), static_cast<size_t>(kTabPoolSize + 1));
  EXPECT_EQ(strip.count, kTabPoolSize);
  // The active index follows the pane list, not the pool. The last pane's index equals the pool
  // size, one past the last tab, so no tab is marked active.
  EXPECT_EQ(strip.active, kTabPoolSize);
  EXPECT_TRUE(std::none_of(strip.tabs.begin(), strip.tabs.end(), [](const SessionTab* t) { return t->active; }));
  EXPECT_GE(strip.shownCount(), 1);
  EXPECT_FALSE(strip.newButton->enabled);
  EXPECT_EQ(strip.newButton->tooltip, utf8_to_wide("会话数已达上限"));
  // Pane 3 has a tab in the pool, so activating it brings back a marked tab and scrolls it into
  // view.
  rig.window.showPane(rig.window.tabs[3]);
  rig.window.host->UpdateLayout();
  EXPECT_TRUE(strip.tabs[3]->active && strip.tabs[3]->visible);
}

}  // namespace
