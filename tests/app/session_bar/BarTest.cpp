// The session bar: its tools shrinking with the room, the recording cap and
// the statistics chip, the tools following the active session, the close
// tooltip, the quick menus and the statistics card opened from the chip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/kit/Buttons.h"
#include "app/pane/PaneTesting.h"
#include "app/session/BarModel.h"
#include "app/session/BarTools.h"
#include "app/session/FloatBar.h"
#include "app/session/QuickPanel.h"
#include "app/session/SessionBar.h"
#include "app/session/SessionTabs.h"
#include "app/session/StatsCard.h"
#include "app/session/StatsChip.h"
#include "app/session_bar/BarTesting.h"
#include "app/session_modes/ModesTesting.h"
#include "app/session_window/WindowTesting.h"
#include "app/shell/AppClock.h"
#include "core/base/Text.h"
#include "engine/session/EndTexts.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/widget/Host.h"

using namespace kelvaron;

namespace {

using bartest::w;

// A model with the privacy and input-lock caps on and every tool enabled.
BarModel two_caps() {
  BarModel m;
  for (BarToolState& t : m.tools) t.enabled = true;
  m.caps[static_cast<size_t>(BarCap::InputLock)] = {true, w("键鼠已锁"), L""};
  m.caps[static_cast<size_t>(BarCap::Privacy)] = {true, w("隐私屏"), L""};
  return m;
}

// What a bar shows of its tools: compact caps, then each tool 0..4, then the chip.
std::string look(const BarTools& t) {
  std::string s;
  for (size_t i = 0; i < kBarCapCount; ++i) {
    // Only visible caps add a letter, lower case when compact. "cC|11110|w" reads: first cap
    // compact, second in full, tool 4 hidden, chip wide. Tools 5 and 6 are left out of the string.
    if (t.caps[i]->visible) s += t.caps[i]->iconOnly ? 'c' : 'C';
  }
  s += '|';
  for (size_t i = 0; i < 5; ++i) s += t.tools[i]->visible ? '1' : '0';
  s += t.chip->narrow ? "|n" : "|w";
  return s;
}

// Shrinks the window in small steps and notes each change of look, so the test checks the order of
// the stages without fixing the widths at which they happen.
TEST(BarLayout, NarrowingCompactsCapsThenHidesToolsInOrderThenNarrowsTheChip) {
  SessionBar* bar = nullptr;
  kvtest::TestWindow window([&](ui::Host&) {
    auto made = std::make_unique<SessionBar>(kTabPoolSize);
    // The window takes ownership of the bar through the returned pointer, so the raw pointer is
    // kept for the test and is valid only while the window lives.
    bar = made.get();
    return made;
  });
  ui::WindowOptions o;
  o.width = 1400;
  o.height = 120;
  ASSERT_TRUE(window.Open(o));
  bar->tools->apply(two_caps());
  std::vector<std::string> seen;
  for (float width = 1400; width >= 300; width -= 2) {
    window.SetSize(width, 120);
    // The layout is brought up to date at every width, or look() would read the visibility decided
    // for an earlier one.
    window.host->UpdateLayout();
    const std::string now = look(*bar->tools);
    // Equal neighbours collapse into one entry. A look that came back after going would add an
    // entry and fail the comparison, as would two stages falling within one step of 2.
    if (seen.empty() || seen.back() != now) seen.push_back(now);
  }
  // The caps compact first, in index order, then the tools go from 4 down to 0, and the chip
  // narrows only when none of those five is left.
  const std::vector<std::string> expected = {"CC|11111|w", "cC|11111|w", "cc|11111|w", "cc|11110|w", "cc|11100|w",
                                             "cc|11000|w", "cc|10000|w", "cc|00000|w", "cc|00000|n"};
  EXPECT_EQ(seen, expected);
}

// A bar lays itself out once per change: a paint that left the layout dirty
// again would repaint the window without end.
TEST(BarLayout, ThePaintedSessionWindowAndFloatBarComeToRest) {
  bartest::BarRig rig;
  ASSERT_TRUE(rig.ok);
  ASSERT_TRUE(rig.quiet(L"111111111", L"A"));
  wintest::show_picture(*rig.engines[0]);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.window.visible(); }));
  rig.window.barTools->apply(two_caps());
  // Pending work gets 200 ms to settle, then RDW_UPDATENOW paints before RedrawWindow returns. The
  // flag is read straight after, so a layout dirtied by that paint is still seen.
  const auto at_rest = [](ui::Window& window) {
    kvtest::pump_for(200);
    RedrawWindow(window.hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    return !window.host->layoutDirty;
  };
  // Wide, caps compact, tools hidden.
  for (const int width : {1200, 700, 560}) {
    rig.resize(width, 500);
    EXPECT_TRUE(at_rest(rig.window)) << width;
  }
  rig.window.setFullscreen(true);
  // Pinned, the float bar opens and stays open, so the paint checked below is that of the whole
  // row and not of the small handle.
  rig.window.setPinBar(true);
  FloatBar& bar = *rig.window.floatBar;
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return bar.expanded && IsWindowVisible(bar.hwnd); }));
  EXPECT_TRUE(at_rest(bar));
  rig.window.setPinBar(false);
  rig.window.setFullscreen(false);
}

TEST(BarLayout, RecordingCapCountsOnTheAppClockAtOneWidth) {
  // The arguments are the start and the present time in milliseconds. Parts of a second are cut
  // off: 3599999 ms is 59:59, and one more millisecond brings the hour field.
  EXPECT_EQ(recording_text(1000, 1000), w("录屏 00:00"));
  EXPECT_EQ(recording_text(1000, 1000 + 3599999), w("录屏 59:59"));
  EXPECT_EQ(recording_text(1000, 1000 + 3600000), w("录屏 1:00:00"));
  // A clock reading before the start counts as zero instead of giving a negative time.
  EXPECT_EQ(recording_text(5000, 1000), w("录屏 00:00"));
  // A start of 0 means that no recording time is known: 99999 ms would otherwise read 01:39.
  EXPECT_EQ(recording_text(0, 99999), w("录屏 00:00"));

  panetest::PaneClock clock;
  BarTools* tools = nullptr;
  kvtest::TestWindow window([&](ui::Host&) {
    auto made = std::make_unique<BarTools>(false);
    tools = made.get();
    return made;
  });
  ASSERT_TRUE(window.Open());
  BarModel m;
  m.caps[static_cast<size_t>(BarCap::Recording)].active = true;
  m.recordingStart = clock.now();
  tools->apply(m);
  const size_t r = static_cast<size_t>(BarCap::Recording);
  EXPECT_EQ(tools->capLabels[r], w("录屏 00:00"));
  // The width is taken before the first tick and compared after it, since a cap that changed width
  // with its digits would shift the bar every second.
  const float at0 = tools->widthFor(0);
  clock.advance(1000);
  // The timer handler is called directly, so the label follows the advanced clock without the test
  // waiting for a real second.
  tools->OnTimer();
  EXPECT_EQ(tools->capLabels[r], w("录屏 00:01"));
  EXPECT_FLOAT_EQ(tools->widthFor(0), at0);
  // Together with the first second this makes 3600000 ms, exactly the step from 59:59 to 1:00:00.
  clock.advance(3599000);
  tools->OnTimer();
  EXPECT_EQ(tools->caps[r]->text, w("录屏 1:00:00"));
}

TEST(BarLayout, ChipBarsAndText) {
  struct Case {
    bool data;
    int rtt;
    int loss;
    int bars;
    const wchar_t* text;
  };
  // The rows sit on both sides of limits: at 40 ms a loss of 19 keeps four bars and 20 drops to
  // three. A long delay alone gives one bar, as 1200 ms without loss shows. The text turns to
  // seconds for 1200 ms, stops at 9.9 s and shows a negative time as 0 ms. Without data there are
  // no bars, whatever the other values.
  const Case cases[] = {{true, 40, 20, 3, L"40 ms"},   {true, 40, 19, 4, L"40 ms"},  {true, 100, 80, 2, L"100 ms"},
                        {true, 1200, 0, 1, L"1.2 s"},  {true, 15000, 0, 1, L"9.9 s"}, {true, -5, 0, 4, L"0 ms"},
                        {true, 250, 200, 1, L"250 ms"}, {false, 40, 0, 0, L"-- ms"}};
  for (const Case& c : cases) {
    EXPECT_EQ(stats_chip_bars(c.data, c.rtt, c.loss), c.bars) << c.rtt << " " << c.loss;
    EXPECT_EQ(stats_chip_text(c.data, c.rtt), c.text) << c.rtt;
  }
}

TEST(BarState, ToolsFollowTheActiveSessionAndTheStateLineLogsOnce) {
  kvtest::LogCapture log;
  bartest::BarRig rig;
  ASSERT_TRUE(rig.ok);
  BarTools& t = *rig.window.barTools;
  // Without a session: quality waits for one, full screen and more do not.
  EXPECT_FALSE(t.tools[1]->enabled);
  EXPECT_EQ(t.tools[1]->tooltip, w("画质：没有进行中的会话"));
  EXPECT_TRUE(t.tools[5]->enabled);
  EXPECT_TRUE(t.tools[6]->enabled);
  for (PillButton* cap : t.caps) EXPECT_FALSE(cap->visible);
  EXPECT_EQ(rig.window.sessionBar->close->tooltip, w("关闭"));
  // Identical snapshots: one state line.
  const size_t lines = log.count("session controls: live=");
  rig.window.syncControls();
  rig.window.syncControls();
  EXPECT_EQ(log.count("session controls: live="), lines);

  SessionPane* a = rig.quiet(L"111111111", L"A");
  ASSERT_TRUE(a);
  wintest::start_connecting(*rig.engines[0]);
  // Connecting disables even full screen and more, which were enabled while there was no session
  // at all.
  for (IconTool* tool : t.tools) EXPECT_FALSE(tool->enabled);
  EXPECT_EQ(t.tools[5]->tooltip, w("全屏：连接后可用"));
  EXPECT_EQ(t.tools[1]->tooltip, w("画质：连接后可用"));
  EXPECT_EQ(rig.window.sessionBar->close->tooltip, w("断开会话并关闭"));
  EXPECT_TRUE(log.wait_for("session controls: live=1"));

  ASSERT_TRUE(rig.quiet(L"222222222", L"B"));
  wintest::show_picture(*rig.engines[1]);
  // With a second session open the close button speaks of all sessions, no longer of the one.
  EXPECT_EQ(rig.window.sessionBar->close->tooltip, w("断开全部会话并关闭"));
}

TEST(BarState, AnEndedSessionDimsTheToolsAndTheTabShowsItEnded) {
  bartest::BarRig rig;
  ASSERT_TRUE(rig.ok);
  ASSERT_TRUE(rig.quiet(L"111111111", L"A"));
  wintest::end_session(*rig.engines[0], kEndHostRefused, w("对方拒绝了"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.window.barTools->ended; }));
  EXPECT_EQ(rig.window.tabStrip->tabs[0]->state, kTabEnded);
  // Only the line break and the prefix are looked for, so the wording of the reason after them may
  // change.
  EXPECT_NE(rig.window.tabStrip->tabs[0]->tooltip.find(w("\n已结束：")), std::wstring::npos);
  EXPECT_FALSE(rig.window.barTools->tools[3]->enabled);
}

TEST(BarState, MiniModeShowsItsToolsAndCountsTheOtherSessions) {
  bartest::BarRig rig;
  ASSERT_TRUE(rig.ok);
  ASSERT_TRUE(rig.quiet(L"111111111", L"A"));
  wintest::show_picture(*rig.engines[0]);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.window.visible(); }));
  SessionBar& bar = *rig.window.sessionBar;
  rig.window.setMini(true);
  ASSERT_TRUE(rig.window.mini);
  // With a single session there are no others to count, so the overflow button stays away.
  EXPECT_FALSE(bar.overflow->visible);
  rig.window.setMini(false);
  ASSERT_TRUE(rig.quiet(L"222222222", L"B"));
  ASSERT_TRUE(rig.quiet(L"333333333", L"C"));
  // A is made the active session first, because the mini bar shows the active one's title and
  // counts the rest: three sessions less A give 2.
  rig.window.showPane(rig.window.tabs[0]);
  rig.window.setMini(true);
  rig.window.host->UpdateLayout();
  EXPECT_TRUE(bar.overflow->visible);
  EXPECT_EQ(bar.overflow->hidden, 2);
  EXPECT_EQ(bar.title, L"A");
  BarTools& t = *bar.tools;
  EXPECT_TRUE(t.exitMini->visible);
  EXPECT_TRUE(t.tools[5]->visible && t.tools[6]->visible);
  for (size_t i = 0; i < 5; ++i) EXPECT_FALSE(t.tools[i]->visible) << i;
  EXPECT_FALSE(t.security->visible || t.chip->visible);
  EXPECT_FALSE(bar.tabs->visible);
  // Leaving goes through the button's own handler, which must bring back the tabs and the chip
  // that mini mode hid.
  t.exitMini->onClick();
  EXPECT_FALSE(rig.window.mini);
  EXPECT_TRUE(bar.tabs->visible && t.chip->visible);
}

TEST(QuickMenu, TheQualityToolTogglesItsMenuAndTheClosingClickDoesNotReopenIt) {
  modestest::ModesRig rig;
  ASSERT_TRUE(rig.ok);
  ASSERT_TRUE(rig.add());
  ASSERT_TRUE(rig.toFront(rig.window));
  rig.window.host->UpdateLayout();
  IconTool* quality = rig.window.barTools->tools[1];
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return quality->enabled; }));
  QuickPanel& panel = *rig.window.quickPanel;
  kvtest::click_widget(rig.window, quality);
  // The panel's window handle may still be null before the first showing, so it is tested before
  // IsWindowVisible.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return panel.hwnd && IsWindowVisible(panel.hwnd); }));
  EXPECT_EQ(panel.kind, 2);
  ASSERT_EQ(panel.body->rows.size(), 5u);
  EXPECT_EQ(panel.body->rows[4].label, w("自定义码率"));
  // The tool again while its menu shows closes it (straight through its
  // click handler: a real click would first take the activation from the
  // menu, which hides it as well).
  quality->onClick();
  EXPECT_FALSE(IsWindowVisible(panel.hwnd));
  // For a short time after the menu closes, a request to show it is taken as part of the closing
  // click and ignored. The pause outlasts that time, so the next click opens the menu.
  kvtest::pump_for(300);
  quality->onClick();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return IsWindowVisible(panel.hwnd); }));
  quality->onClick();
  EXPECT_FALSE(IsWindowVisible(panel.hwnd));
  kvtest::pump_for(300);
  // Shown again by code, then closed by deactivation: a click on the tool
  // right after does not reopen it.
  rig.window.showQuickMenu(2, quality);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return IsWindowVisible(panel.hwnd); }));
  panel.hideIfOwnerHidden();
  // Nothing is pumped between the hide and this call, so it falls within the time in which
  // reopening is refused.
  rig.window.showQuickMenu(2, quality);
  EXPECT_FALSE(IsWindowVisible(panel.hwnd));
}

TEST(QuickMenu, DisplaysAndUnknownKinds) {
  modestest::ModesRig rig;
  ASSERT_TRUE(rig.ok);
  modestest::Live* live = rig.add();
  ASSERT_TRUE(live);
  ASSERT_TRUE(rig.toFront(rig.window));
  QuickPanel& panel = *rig.window.quickPanel;
  DisplayItem one;
  one.shown = true;
  one.width = 1920;
  one.height = 1080;
  // The display list is set on the pane directly, so the rows depend on these items and not on
  // what a host reports.
  live->pane->displays = {one};
  rig.window.showQuickMenu(1, nullptr);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return panel.hwnd && IsWindowVisible(panel.hwnd); }));
  ASSERT_EQ(panel.body->rows.size(), 1u);
  EXPECT_EQ(panel.body->rows[0].label, w("显示器 1"));
  EXPECT_EQ(panel.body->rows[0].detail, L"1920\u00D71080");
  EXPECT_TRUE(panel.body->rows[0].checked);
  panel.hideIfOwnerHidden();
  // A display with zero sizes and a name of controls is listed without a size.
  DisplayItem odd;
  // U+202E reverses the text direction and U+0007 is the bell: neither has a glyph of its own to
  // show in a label.
  odd.name = L"\x202E\x0007";
  live->pane->displays = {one, odd};
  // Waits out the time after a hide in which the menu refuses to open again.
  kvtest::pump_for(300);
  rig.window.showQuickMenu(1, nullptr);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return IsWindowVisible(panel.hwnd); }));
  ASSERT_GE(panel.body->rows.size(), 2u);
  EXPECT_TRUE(panel.body->rows[1].detail.empty());
  panel.hideIfOwnerHidden();
  kvtest::pump_for(300);
  // A kind the window does not know lists the quality presets.
  rig.window.showQuickMenu(9, nullptr);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return IsWindowVisible(panel.hwnd); }));
  EXPECT_EQ(panel.body->title, w("画质"));
}

TEST(ChipHover, RestingOnTheChipOpensTheCardWhichStaysOnTheWayDown) {
  modestest::ModesRig rig;
  ASSERT_TRUE(rig.ok);
  ASSERT_TRUE(rig.add());
  ASSERT_TRUE(rig.toFront(rig.window));
  rig.window.host->UpdateLayout();
  StatsChip* chip = rig.window.barTools->chip;
  const POINT c = kvtest::widget_centre(rig.window, chip);
  // The real pointer is moved and no button is pressed, so only the hover can open the card.
  ASSERT_TRUE(kvtest::xdotool(L"mousemove " + std::to_wstring(c.x) + L" " + std::to_wstring(c.y)));
  StatsCard& card = *rig.window.statsCard;
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return card.hwnd && IsWindowVisible(card.hwnd); }));
  RECT r{};
  GetWindowRect(card.hwnd, &r);
  // Down the chip's column into the card: it stays.
  ASSERT_TRUE(kvtest::xdotool(L"mousemove " + std::to_wstring(c.x) + L" " + std::to_wstring(r.top + 20)));
  // A hide set off by leaving the chip gets half a second to run before the card is checked.
  kvtest::pump_for(500);
  EXPECT_TRUE(IsWindowVisible(card.hwnd));
  // Away from both: it goes.
  ASSERT_TRUE(kvtest::xdotool(L"mousemove " + std::to_wstring(r.left - 200 < 0 ? r.right + 200 : r.left - 200) + L" " +
                              std::to_wstring(r.bottom + 100)));
  EXPECT_TRUE(kvtest::pump_ui_until([&] { return !IsWindowVisible(card.hwnd); }));
}

}  // namespace
