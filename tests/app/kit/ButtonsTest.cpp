// The buttons, tools, pill buttons, tiles and chips on a real window with real
// input; their colours drawn on a canvas.
#include <climits>
#include <cmath>

#include "KitWindow.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "support/UiCanvas.h"
#include "ui/draw/Animation.h"

namespace {

using kelvaron::ActionButton;
using kelvaron::ChipGroup;
using kelvaron::Icon;
using kelvaron::IconTool;
using kelvaron::kNoIcon;
using kelvaron::ToggleTile;
using kittest::KitWindowTest;

// Checks the kit's clickable widgets from two sides. Tests about input place widgets on the
// fixture's window, send mouse and key events, and pump messages until a callback has raised a
// counter or filled a list in the test's body. Tests about size, state or colour skip that path:
// they call Measure or the key handlers directly, or paint on an off-screen canvas and read pixels
// back. Input is handled while messages are pumped, so a state has to be waited for before the
// next step builds on it.
class KitButtons : public KitWindowTest {
 protected:
  // The callback keeps the pointer, so the counter must outlive the button's last click. The
  // default rectangle is in window DIPs and contains (60, 36), the point the mouse tests click.
  ActionButton* Button(int* clicks, ui::Rect r = {20, 20, 140, 54}) {
    ActionButton* b = Place(std::make_unique<ActionButton>(L"连接", ActionButton::Primary, kNoIcon, kNoIcon), r);
    b->onClick = [clicks] { ++*clicks; };
    return b;
  }
};

TEST_F(KitButtons, WidthFollowsTextIconsMinimumAndFixedWidth) {
  const ui::LayoutContext& c = host().layoutContext;
  ActionButton plain(L"远程控制设备", ActionButton::Outline, kNoIcon, kNoIcon);
  ActionButton both(L"远程控制设备", ActionButton::Outline, Icon::Monitor, Icon::ArrowUpRight);
  // The expected width is built from the same text measurement, rounded up, so the test holds for
  // whatever font is in use; 32 is the padding of both sides together.
  const float text = std::ceil(host().textStyles.Measure(plain.text, ui::TextStyle::Label, 0, false).width);
  EXPECT_FLOAT_EQ(plain.Measure(c, 1000).width, text + 32);
  // Both buttons have the same text, so the difference leaves the icons' share: 44 for the pair
  // with their gaps.
  EXPECT_FLOAT_EQ(both.Measure(c, 1000).width - plain.Measure(c, 1000).width, 44);
  EXPECT_FLOAT_EQ(plain.Measure(c, 1000).height, 34);
  plain.minWidth = 300;
  EXPECT_FLOAT_EQ(plain.Measure(c, 1000).width, 300);
  // minWidth is still 300 here, so a result of 120 shows that the maximum wins over the minimum.
  // Below, an offered width of 100 wins over both.
  plain.maxWidth = 120;
  EXPECT_FLOAT_EQ(plain.Measure(c, 1000).width, 120);
  EXPECT_FLOAT_EQ(plain.Measure(c, 100).width, 100);
  kelvaron::SendButton send(L"发送", ActionButton::Primary, kNoIcon, kNoIcon);
  // A send button takes its height from the Body line, rounded up, plus 16, instead of the fixed
  // 34.
  EXPECT_FLOAT_EQ(send.Measure(c, 1000).height, std::ceil(host().textStyles.LineHeight(ui::TextStyle::Body)) + 16);
}

TEST_F(KitButtons, ClickNeedsALeftReleaseInsideAnEnabledButton) {
  kvtest::AnimationsOff still;
  int clicks = 0;
  ActionButton* b = Button(&clicks);
  ClickAt(60, 36);
  ASSERT_TRUE(kvtest::pump_until([&] { return clicks == 1; }));
  // Pressed inside, released outside.
  POINT in = Screen(60, 36), out = Screen(300, 200);
  kvtest::mouse_to(in.x, in.y);
  kvtest::mouse_button(0, true);
  kvtest::mouse_to(out.x, out.y);
  kvtest::mouse_button(0, false);
  ClickAt(60, 36, 1);
  // No event marks a click that must not come, so messages are pumped for a fixed time to let a
  // wrong one arrive. The drag out of the button and the click with button 1 must both leave the
  // count at 1.
  kvtest::pump_for(100);
  EXPECT_EQ(clicks, 1);
  b->enabled = false;
  ClickAt(60, 36);
  kvtest::pump_for(100);
  EXPECT_EQ(clicks, 1);
}

TEST_F(KitButtons, KeysClickOnEnterAndOnSpaceReleasedWhileStillFocused) {
  kvtest::AnimationsOff still;
  int clicks = 0;
  int other = 0;
  ActionButton* b = Button(&clicks);
  ActionButton* next = Button(&other, {160, 20, 280, 54});
  host().SetFocus(b, ui::FocusByKeyboard);
  kvtest::tap(VK_RETURN);
  ASSERT_TRUE(kvtest::pump_until([&] { return clicks == 1; }));
  kvtest::key_down(VK_SPACE);
  // Waiting for the pressed state proves that the key down was handled. Without it the count below
  // would still be 1 merely because Space had not arrived yet.
  ASSERT_TRUE(kvtest::pump_until([&] { return b->keyPressed; }));
  EXPECT_EQ(clicks, 1) << "Space clicks on release";
  kvtest::key_up(VK_SPACE);
  ASSERT_TRUE(kvtest::pump_until([&] { return clicks == 2; }));
  // Space down, focus moved, Space up: nothing.
  kvtest::key_down(VK_SPACE);
  // The press must reach the first button before the focus moves; otherwise Space would go down on
  // the second one and its release there would click.
  ASSERT_TRUE(kvtest::pump_until([&] { return b->keyPressed; }));
  host().SetFocus(next, ui::FocusByKeyboard);
  EXPECT_FALSE(b->keyPressed);
  kvtest::key_up(VK_SPACE);
  kvtest::pump_for(100);
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(other, 0);
  // Enter on a disabled button is taken without a click.
  b->enabled = false;
  ui::KeyEvent enter;
  enter.vk = VK_RETURN;
  // Called directly because the return value matters: true marks the key as handled even though
  // the disabled button does nothing with it.
  EXPECT_TRUE(b->OnKeyDown(enter));
  EXPECT_EQ(clicks, 2);
}

// Blur gives up the keyboard focus only when the widget holds it, and a held
// Space goes with it.
TEST_F(KitButtons, BlurDropsOnlyItsOwnFocus) {
  // Both buttons share one counter, so the final check for 0 covers a click from either.
  int clicks = 0;
  ActionButton* a = Button(&clicks);
  ActionButton* b = Button(&clicks, {160, 20, 280, 54});
  host().SetFocus(a, ui::FocusByKeyboard);
  ui::KeyEvent space;
  space.vk = VK_SPACE;
  ASSERT_TRUE(a->OnKeyDown(space));
  b->Blur();
  EXPECT_EQ(host().focus, a);
  EXPECT_TRUE(a->keyPressed);
  a->Blur();
  EXPECT_EQ(host().focus, nullptr);
  EXPECT_FALSE(a->keyPressed);
  // Blur has already dropped the press, so the release finds nothing to finish and is reported as
  // not handled.
  EXPECT_FALSE(a->OnKeyUp(space));
  EXPECT_EQ(clicks, 0);
}

// An unchanged text lays nothing out again; a new one does.
TEST_F(KitButtons, TextViewRelaysOutOnlyForANewText) {
  kelvaron::TextView* v = Place(std::make_unique<kelvaron::TextView>(L"12:00", 2, 1), {20, 20, 200, 40});
  // A layout already pending would make the next check fail and the last one pass for the wrong
  // reason, so the start must be clean.
  ASSERT_FALSE(host().layoutDirty);
  v->setText(L"12:00");
  EXPECT_FALSE(host().layoutDirty);
  v->setText(L"12:01");
  EXPECT_TRUE(host().layoutDirty);
}

TEST_F(KitButtons, ChipsWrapWithArrowsAndTheSelectedChipClicksAgain) {
  kvtest::AnimationsOff still;
  ChipGroup* g = Place(std::make_unique<ChipGroup>(), {20, 20, 420, 100});
  std::vector<int> picked;
  g->onSelect = [&](int i) { picked.push_back(i); };
  // Without items or an empty text the group takes no focus, no mouse and no height.
  EXPECT_FALSE(g->IsFocusable());
  EXPECT_FALSE(g->WantsMouse());
  EXPECT_FLOAT_EQ(g->Measure(host().layoutContext, 400).height, 0);
  g->setItems({L"全部", L"在线", L"离线", L"最近连接"});
  Relayout();
  ASSERT_EQ(g->chipRects.size(), 4u);
  host().SetFocus(g, ui::FocusByKeyboard);
  kvtest::tap(VK_LEFT);
  ASSERT_TRUE(kvtest::pump_until([&] { return picked.size() == 1; }));
  // Left steps back past the first chip and wraps to the last, index 3 of 0 to 3.
  EXPECT_EQ(picked.back(), 3);
  // With nothing selected, Right must start at chip 0.
  g->selected = -1;
  kvtest::tap(VK_RIGHT);
  ASSERT_TRUE(kvtest::pump_until([&] { return picked.size() == 2; }));
  EXPECT_EQ(picked.back(), 0);
  const ui::Rect chip = g->chipRects[2];
  // Chip rectangles are relative to the group, which sits at (20, 20), hence the added 20. Both
  // clicks hit chip 2, and the second must report it again although it is already selected.
  for (int i = 0; i < 2; ++i) ClickAt(20 + (chip.left + chip.right) / 2, 20 + (chip.top + chip.bottom) / 2);
  ASSERT_TRUE(kvtest::pump_until([&] { return picked.size() == 4; }));
  EXPECT_EQ(picked[2], 2);
  EXPECT_EQ(picked[3], 2);
  // The clicks left chip 2 selected; two items leave only 0 and 1 valid.
  g->setItems({L"全部", L"在线"});
  EXPECT_EQ(g->selected, -1) << "a selection past the new count is dropped";
  g->enabled = false;
  // Index 1 exists, so the disabled state alone accounts for the missing callback.
  g->select(1);
  EXPECT_EQ(picked.size(), 4u);
}

TEST_F(KitButtons, ChipsFlowIntoRowsOfTheirTextWidths) {
  ChipGroup* g = Place(std::make_unique<ChipGroup>(), {20, 20, 200, 200});
  g->setItems({L"全部设备", L"在线", std::wstring(300, L'长')});
  Relayout();
  const ui::TextStyles& st = host().textStyles;
  // A chip is its caption's width, rounded up, plus 24 of padding; the next one follows after a
  // gap of 6.
  const float first = std::ceil(st.Measure(L"全部设备", ui::TextStyle::Caption, 0, false).width) + 24;
  ASSERT_EQ(g->chipRects.size(), 3u);
  EXPECT_FLOAT_EQ(g->chipRects[0].right, first);
  EXPECT_FLOAT_EQ(g->chipRects[1].left, first + 6);
  EXPECT_FLOAT_EQ(g->chipRects[2].top, 34);  // a new row, cut to the width
  EXPECT_FLOAT_EQ(g->chipRects[2].right, 180);
  // Two rows of 28 with a gap of 6: the second starts at 34 and ends at 62. The group is 180 wide,
  // from 20 to 200.
  EXPECT_FLOAT_EQ(g->Measure(host().layoutContext, 180).height, 62);
  g->emptyText = L"没有标签";
  g->setItems({});
  // An empty group with a text to show keeps the height of one row.
  EXPECT_FLOAT_EQ(g->Measure(host().layoutContext, 180).height, 28);
}

// setOn slides the switch while the tile is on screen and jumps in a
// minimised window.
TEST_F(KitButtons, ToggleTileSlidesOnScreenAndJumpsWhenMinimised) {
  // The suite's window read the setting when it was made, with motion off.
  kvtest::AnimationsOn motion;
  ui::animationsOff = false;
  ToggleTile* t = Place(std::make_unique<ToggleTile>(Icon::Shield, L"隐私屏幕"), {20, 20, 320, 62});
  t->setOn(true);
  EXPECT_TRUE(t->switchAnim.Running());
  EXPECT_FLOAT_EQ(t->switchAnim.to, 1);
  ShowWindow(window().hwnd, SW_MINIMIZE);
  ASSERT_TRUE(kvtest::pump_until([] { return IsIconic(window().hwnd) != 0; }));
  // Nobody can see a slide in a minimised window, so the value must be 0 at once, with no
  // animation left running.
  t->setOn(false);
  EXPECT_FALSE(t->switchAnim.Running());
  EXPECT_FLOAT_EQ(t->switchAnim.Value(), 0);
  t->setBusy(true);
  EXPECT_FALSE(t->spinning());
  window().BringToFront();
  ASSERT_TRUE(kvtest::pump_until([] { return IsIconic(window().hwnd) == 0; }));
  // setBusy is not called again: the busy state set while minimised must start the spinner once
  // the window is back.
  EXPECT_TRUE(t->spinning());
  EXPECT_EQ(t->AnimationInterval(), 33u);
}

TEST_F(KitButtons, BadgeReadsItsCountAsLabelOrDot) {
  EXPECT_EQ(kelvaron::badgeLabel(5), L"5");
  EXPECT_EQ(kelvaron::badgeLabel(99), L"99");
  EXPECT_EQ(kelvaron::badgeLabel(100), L"99+");
  EXPECT_EQ(kelvaron::badgeLabel(INT_MAX), L"99+");
  kvtest::Canvas canvas(120, 40);
  ASSERT_TRUE(canvas.ok());
  theme::current();
  const uint32_t danger = kvtest::argb(theme::palette.danger);
  // Zero draws nothing, negative counts down to INT_MIN draw a dot, and 100 draws the capped "99+"
  // label.
  const int badges[] = {0, -1, INT_MIN, 100};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(badges[i]);
    ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) {
      IconTool::drawBadge(p, badges[i], {20, 20}, 16, 32, true);
    }));
    const kvtest::Pixels px = canvas.Read();
    // The anchor is the icon's upper right corner, one DIP in: (27, 13).
    int red = 0;
    // Counts pixels within 2 of the danger colour, so the filled area tells a dot (under 50) from
    // a pill (over 120).
    for (uint32_t v : px.data) red += kvtest::rgb_distance(v, danger) <= 2;
    if (badges[i] == 0) {
      EXPECT_EQ(red, 0);
    } else if (badges[i] < 0) {
      EXPECT_LE(kvtest::rgb_distance(canvas.AtDip(px, 27, 13), danger), 2);
      EXPECT_LT(red, 50) << "a dot, not a counter";
    } else {
      EXPECT_GT(red, 120) << "a counter pill";
      // Pushed left to end 4 DIPs past the tool's right edge (32).
      EXPECT_LE(kvtest::rgb_distance(canvas.AtDip(px, 35.5f, 13), danger), 2);
      // The pill ends at 32 + 4 = 36, so 35.5 is still filled and 36.5 must be the untouched white
      // canvas.
      EXPECT_EQ(canvas.AtDip(px, 36.5f, 13), 0xFFFFFFFFu);
    }
  }
}

// The close tool has no fill at rest; hovered it is the close red with a
// white glyph.
TEST_F(KitButtons, TitleCloseToolTurnsRedWithAWhiteGlyphOnHover) {
  kvtest::Canvas canvas(38, 32);
  ASSERT_TRUE(canvas.ok());
  IconTool tool(Icon::Close, IconTool::TitleClose, 38);
  // The tool is in no window and gets no layout, so its size and bounds are set by hand before
  // painting.
  tool.width = 38;
  tool.height = 32;
  tool.bounds = {0, 0, 38, 32};
  theme::current();
  const uint32_t background = kvtest::argb(theme::palette.windowBackground);
  ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) { tool.Paint(p); }, theme::palette.windowBackground));
  kvtest::Pixels px = canvas.Read();
  EXPECT_EQ(px.at(3, 3), background);
  EXPECT_EQ(px.at(34, 28), background);
  // Puts the hover animation at its end value directly; no pointer is involved.
  tool.hoverAnim.Set(1);
  ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) { tool.Paint(p); }, theme::palette.windowBackground));
  px = canvas.Read();
  // The point lies near the left edge at mid height, clear of the centred glyph, so it shows the
  // bare fill.
  EXPECT_EQ(px.at(3, 16), 0xFFE81123u);
  int white = 0;
  for (uint32_t v : px.data) white += v == 0xFFFFFFFFu;
  EXPECT_GT(white, 10) << "the cross is white";
}

}  // namespace
