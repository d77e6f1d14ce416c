/*
 * Drives menus through the host with synthetic keys, pointer calls and real clicks, then checks
 * sizes, highlight, submenus and the order of callbacks. Closing a menu first marks it as closing;
 * the host removes it from its layers later, when a dispatch ends or messages are pumped. Tests
 * therefore read a menu's state before pumping and afterwards look at the layer list. Keys go to
 * the open menu while the focus stays on the widget that had it. Row positions are worked out from
 * 4 DIPs of padding and rows of 30 DIPs.
 */
#include "LayerFixture.h"

namespace {

using kvtest::LayerWindow;
using kvtest::Rows;

// The animation guard is declared before the window, so it is in force when the window opens and
// until after it is destroyed. The clock is cleared for the tests that set it.
class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lw.Open()); }
  void TearDown() override { ui::clearTestClock(); }
  kvtest::AnimationsOff still;
  LayerWindow lw;
};

// Checks the limits of the menu's width: 168 DIPs for a lone separator, 360 for a label that would
// need 520, and the anchor's width when opened below a button.
TEST_F(MenuTest, SizesFollowTheRows) {
  std::vector<ui::MenuItem> one;
  one.push_back(ui::MenuItem::Separator());
  ui::Menu* m = lw.host().ShowMenu(std::move(one), 100, 100, nullptr, false);
  ASSERT_TRUE(m);
  // Layers are snapped to whole device pixels: at 144 DPI 17 DIPs become 26 pixels.
  EXPECT_NEAR(m->bounds.Height(), 17.0f, 1.0f / lw.w->scale);
  EXPECT_EQ(m->bounds.Width(), 168.0f);
  m->Close();
  std::vector<ui::MenuItem> wide = Rows(&lw.log, {"x"});
  wide[0].text = std::wstring(40, L'宽');  // 520 DIPs of label
  ui::Menu* w = lw.host().ShowMenu(std::move(wide), 10, 10, nullptr, false);
  EXPECT_EQ(w->bounds.Width(), 360.0f);
  // Drawn with the styles' ellipsis trimming, the label never passes the row.
  DWRITE_TRIMMING trimming{};
  ui::ComPtr<IDWriteInlineObject> sign;
  lw.host().textStyles.Format(ui::TextStyle::Body)->GetTrimming(&trimming, sign.GetAddressOf());
  EXPECT_EQ(trimming.granularity, DWRITE_TRIMMING_GRANULARITY_CHARACTER);
  EXPECT_TRUE(sign);
  const kvtest::Pixels px = kvtest::snapshot(*lw.w);
  const float s = lw.w->scale;
  // The middle of the first row: 4 DIPs of padding and half of a 30-DIP row.
  const int rowY = static_cast<int>((w->bounds.top + 4 + 15) * s);
  // Scans an 11-pixel band around the row's middle and keeps the last column where the red channel
  // is bright, which is where the light label ends. It stays -1 if nothing was drawn, and the
  // lower bound below then fails.
  int rightmost = -1;
  for (int x = static_cast<int>(w->bounds.left * s); x < static_cast<int>(w->bounds.right * s); ++x) {
    for (int dy = -5; dy <= 5; ++dy) {
      const uint32_t v = px.at(x, rowY + dy);
      if (kvtest::channel(v, 16) > 128) rightmost = x;
    }
  }
  // The label has to come within 40 DIPs of the right edge, so it really uses the width, yet stop
  // at least 10 DIPs before it.
  EXPECT_GT(rightmost, static_cast<int>((w->bounds.right - 40) * s));
  EXPECT_LT(rightmost, static_cast<int>((w->bounds.right - 10) * s));
  // Under a 300-DIP button the menu is as wide as the button.
  w->Close();
  ui::Menu* below = lw.host().ShowMenuBelow(Rows(&lw.log, {"a", "b"}), lw.button->AbsoluteRect(), lw.button, false);
  EXPECT_EQ(below->bounds.Width(), 300.0f);
  EXPECT_EQ(below->bounds.left, 20.0f);
  EXPECT_FALSE(lw.host().ShowMenu({}, 10, 10, nullptr, false));  // nothing opens
}

TEST_F(MenuTest, KeyboardOpenedMenusHighlightAndWrap) {
  // After the insertion the rows are: 0 "a" disabled, 1 "b", 2 the separator, 3 "c". Rows 1 and 3
  // are the ones that can be highlighted.
  std::vector<ui::MenuItem> items = Rows(&lw.log, {"a", "b", "c"});
  items[0].enabled = false;
  items.insert(items.begin() + 2, ui::MenuItem::Separator());
  ui::Menu* m = lw.host().ShowMenu(std::move(items), 50, 50, nullptr, true);
  EXPECT_EQ(m->highlighted, 1);
  lw.host().OnKeyDown(VK_UP);
  EXPECT_EQ(m->highlighted, 3);  // wrapped to the last selectable row, past the separator
  // Down from row 3 wraps to the top and skips the disabled row 0, landing on 1.
  lw.host().OnKeyDown(VK_DOWN);
  EXPECT_EQ(m->highlighted, 1);
  m->Close();
  // With no selectable row the search for the next one must end rather than circle, the highlight
  // stays at -1, and Enter has nothing to run.
  std::vector<ui::MenuItem> off = Rows(&lw.log, {"a", "b"});
  for (auto& i : off) i.enabled = false;
  ui::Menu* none = lw.host().ShowMenu(std::move(off), 50, 50, nullptr, true);
  EXPECT_EQ(none->highlighted, -1);
  lw.host().OnKeyDown(VK_DOWN);
  EXPECT_EQ(none->highlighted, -1);
  lw.host().OnKeyDown(VK_RETURN);
  EXPECT_TRUE(lw.log.lines.empty());
}

// The order matters to callers: the root's onClosed runs before the chosen action, so an action
// starts with the menu tree already closed.
TEST_F(MenuTest, ChoosingARowClosesTheTreeAndRunsOnClosedFirst) {
  std::vector<ui::MenuItem> items = Rows(&lw.log, {"a", "more"});
  items[1].submenu = Rows(&lw.log, {"deep1", "deep2"});
  ui::Menu* root = lw.host().ShowMenu(std::move(items), 50, 50, nullptr, true);
  root->onClosed = [&] { lw.log.Add("root:onClosed"); };
  lw.host().OnKeyDown(VK_DOWN);
  // Right opens the submenu of the highlighted row and moves the keyboard into it, with its first
  // row highlighted. The submenu overlaps its parent by 4 DIPs.
  lw.host().OnKeyDown(VK_RIGHT);
  ui::Menu* sub = root->openSubmenu;
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->highlighted, 0);
  EXPECT_EQ(sub->bounds.left, root->bounds.right - 4);
  lw.host().OnKeyDown(VK_DOWN);
  lw.host().OnKeyDown(VK_RETURN);
  EXPECT_EQ(lw.log.lines, (std::vector<std::string>{"root:onClosed", "action:deep2"}));
  // Both menus are only marked here; they leave the layer list when messages are pumped, so these
  // reads must come first.
  EXPECT_TRUE(root->closing);
  EXPECT_TRUE(sub->closing);
  kvtest::pump();
  EXPECT_TRUE(lw.host().layers.empty());
}

TEST_F(MenuTest, EscapeInASubmenuClosesOnlyItAndLettersReachNothing) {
  std::vector<ui::MenuItem> items = Rows(&lw.log, {"a", "more"});
  items[1].submenu = Rows(&lw.log, {"deep"});
  lw.host().SetFocus(lw.field, ui::FocusByKeyboard);
  ui::Menu* root = lw.host().ShowMenu(std::move(items), 50, 50, lw.field, true);
  root->SetHighlight(1);
  root->OpenSubmenu(1, true);
  ui::Menu* sub = root->openSubmenu;
  ASSERT_TRUE(sub);
  // Drops what setting the focus may have logged, so that the empty log below speaks for the
  // letter alone.
  lw.log.Clear();
  // The field has the focus, yet the open menu reports both the key and the character as handled
  // and neither is passed on.
  EXPECT_TRUE(lw.host().OnKeyDown('K'));
  EXPECT_TRUE(lw.host().OnChar(L'k'));
  EXPECT_TRUE(lw.log.lines.empty()) << lw.log.Text();
  lw.host().OnKeyDown(VK_ESCAPE);
  EXPECT_TRUE(sub->closing);
  EXPECT_FALSE(root->closing);
  EXPECT_EQ(root->highlighted, 1);
  EXPECT_EQ(root->openSubmenu, nullptr);
  lw.host().OnKeyDown(VK_ESCAPE);
  EXPECT_TRUE(root->closing);
  EXPECT_EQ(lw.host().focus, lw.field);  // the focus never left
}

TEST_F(MenuTest, SubmenuOpensAfterTheHoverDelayOrAtOnceOnAPress) {
  ui::setTestClock(10000);
  std::vector<ui::MenuItem> items = Rows(&lw.log, {"a", "more", "b"});
  items[1].submenu = Rows(&lw.log, {"deep"});
  ui::Menu* m = lw.host().ShowMenu(std::move(items), 50, 50, nullptr, false);
  // The middle of the second row, "more": 4 of padding, one full row of 30 and half of the next.
  const float rowY = m->bounds.top + 4 + 30 + 15;
  lw.host().OnMouseMove({m->bounds.left + 30, rowY});
  EXPECT_EQ(m->highlighted, 1);
  // 248 ms after the pointer arrived the submenu must still be closed; at 250 it opens. The tick
  // makes the host look at the clock.
  ui::setTestClock(10000 + 248);
  lw.Tick();
  EXPECT_EQ(m->openSubmenu, nullptr);
  ui::setTestClock(10000 + 250);
  lw.Tick();
  ASSERT_TRUE(m->openSubmenu);
  // Onto a plain row: the submenu closes after the delay.
  lw.host().OnMouseMove({m->bounds.left + 30, rowY + 30});
  // The pointer reached the plain row at 10250, so 350 ms have passed here, more than the delay.
  ui::setTestClock(10000 + 600);
  lw.Tick();
  EXPECT_EQ(m->openSubmenu, nullptr);
  // A press on the submenu row opens it at once.
  lw.host().OnMouseMove({m->bounds.left + 30, rowY});
  // The clock has stood still since the pointer came back, so the hover delay cannot be what opens
  // the submenu. Releasing on that row does not count as choosing it and leaves the menu open.
  lw.host().OnMouseDown({m->bounds.left + 30, rowY}, 0, 1);
  EXPECT_TRUE(m->openSubmenu);
  lw.host().OnMouseUp({m->bounds.left + 30, rowY});
  EXPECT_FALSE(m->closing);
}

TEST_F(MenuTest, OutsidePressOrWheelOnlyClosesTabClosesAndMovesTheFocus) {
  lw.host().ShowMenu(Rows(&lw.log, {"a"}), 400, 300, nullptr, false);
  lw.log.Clear();
  // The middle of the button, which spans 20 to 320 by 400 to 434. A real click is used so that
  // both press and release go through the window, and neither may reach the button.
  const POINT b = lw.Screen(100, 417);
  kvtest::click(b.x, b.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return lw.host().layers.empty(); }));
  EXPECT_FALSE(lw.log.Has("button:OnMouseDown")) << lw.log.Text();
  EXPECT_FALSE(lw.log.Has("button:OnMouseUp"));

  lw.host().ShowMenu(Rows(&lw.log, {"a"}), 400, 300, nullptr, false);
  // The button would accept the wheel if it were asked, so the missing log entry shows that the
  // menu swallowed the notch.
  lw.button->handlesWheel = true;
  EXPECT_TRUE(lw.host().OnWheel({100, 417}, -1));
  EXPECT_FALSE(lw.log.Has("button:OnWheel(-1)"));
  EXPECT_TRUE(lw.host().layers.empty());

  lw.host().SetFocus(lw.field, ui::FocusByKeyboard);
  ui::Menu* m = lw.host().ShowMenu(Rows(&lw.log, {"a"}), 400, 300, nullptr, false);
  // Tab closes the menu and still does its usual work: from the field the focus goes to "inner",
  // since neither the button nor the panel is focusable.
  EXPECT_TRUE(lw.host().OnKeyDown(VK_TAB));
  EXPECT_TRUE(m == nullptr || !lw.Holds(m));
  EXPECT_EQ(lw.host().focus, lw.inner);
}

// A menu whose onClosed moves the focus (which reaps closed layers) must stay
// alive until its own Close has finished, and a dismissal walk must not reach
// a layer that went away meanwhile.
TEST_F(MenuTest, LayersAreReapedOnlyWhenTheOutermostDispatchEnds) {
  std::vector<ui::MenuItem> items = Rows(&lw.log, {"a", "more"});
  items[1].submenu = Rows(&lw.log, {"deep"});
  ui::Menu* root = lw.host().ShowMenu(std::move(items), 50, 50, nullptr, true);
  root->OpenSubmenu(1, true);
  ui::Menu* sub = root->openSubmenu;
  bool rootHeldDuringOnClosed = false;
  bool subHeldDuringOnClosed = false;
  // SetFocus would reap closed layers if it were the outermost call. Here it runs inside the
  // dismissal, so both menus must still be held; this is recorded now because the pointers may not
  // be used after DismissPopups returns.
  root->onClosed = [&] {
    lw.host().SetFocus(lw.field, ui::FocusByMouse);
    rootHeldDuringOnClosed = lw.Holds(root);
    subHeldDuringOnClosed = lw.Holds(sub);
  };
  lw.host().DismissPopups();  // root first: it closes the submenu and runs onClosed
  EXPECT_TRUE(rootHeldDuringOnClosed);
  EXPECT_TRUE(subHeldDuringOnClosed);
  EXPECT_TRUE(lw.host().layers.empty());  // reaped when the dismissal ended
  EXPECT_EQ(lw.host().focus, lw.field);
}

TEST_F(MenuTest, AnchorDestroyedClosesWithoutOnClosedAndClosingTwiceRunsOnce) {
  int closed = 0;
  ui::Menu* m = lw.host().ShowMenu(Rows(&lw.log, {"a"}), 50, 50, lw.button, false);
  m->onClosed = [&] { ++closed; };
  // Three requests to close run onClosed once. Pumping afterwards removes this menu before the
  // second one is anchored to the same button.
  m->Close();
  m->Close();
  m->Dismiss();
  EXPECT_EQ(closed, 1);
  kvtest::pump();
  ui::Menu* anchored = lw.host().ShowMenu(Rows(&lw.log, {"a"}), 50, 50, lw.button, false);
  anchored->onClosed = [&] { ++closed; };
  // Erasing the child destroys the button while the menu is anchored to it. The menu starts
  // closing, but its onClosed is not run, so the count stays at 1.
  lw.root->children.erase(std::find_if(lw.root->children.begin(), lw.root->children.end(),
                                       [&](const auto& c) { return c.get() == lw.button; }));
  lw.button = nullptr;
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(anchored->closing);
  EXPECT_TRUE(kvtest::pump_until([&] { return lw.host().layers.empty(); }));
}

}  // namespace
