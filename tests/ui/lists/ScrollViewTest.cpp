// The scroll bar's geometry and the scroll view on a real window: thumb pixels,
// real wheel notches at the prefix's wheel settings, track clicks, thumb drags,
// keys, nested views and revealing.
#include <cmath>

#include "support/ControlWindowFixture.h"
#include "ui/scroll/ScrollView.h"

namespace {

using kvtest::ListsWindow;
using kvtest::Panel;
using kvtest::ProbeWidget;

// Thumb length is track x view / content, so 400 x 400 / 1000 = 160; for 100000 the plain result
// of 1.6 is raised to the minimum of 32. A bar is active only when the content exceeds the view by
// more than a small tolerance: 400.4 against 400 is not enough, 401 is.
TEST(ScrollBar, ThumbGeometryAndDrag) {
  struct Case {
    float content;
    float length;  // thumb length before the insets
    bool active;
  };
  for (const Case& c : {Case{1000, 160, true}, Case{100000, 32, true}, Case{400.4f, 399.6f, false}, Case{401, 399, true}}) {
    SCOPED_TRACE(c.content);
    ui::ScrollBar bar;
    bar.track = {0, 0, 12, 400};
    bar.viewSize = 400;
    bar.contentSize = c.content;
    EXPECT_EQ(bar.Active(), c.active);
    EXPECT_NEAR(bar.ThumbLength(), c.length, 0.01f);
    if (!c.active) {
      // The point lies within the 399.6 long thumb, so it is the inactive state that makes it
      // miss.
      EXPECT_FALSE(bar.HitThumb({6, 10}, 0));
    }
  }
  ui::ScrollBar bar;
  bar.track = {100, 0, 112, 400};
  bar.viewSize = 400;
  bar.contentSize = 1000;
  const ui::Rect t = bar.Thumb(300);
  EXPECT_FLOAT_EQ(t.top, 122);  // 2 + 300 / 600 x 240
  // The drawn thumb is 160 less an inset of 2 at either end: 122 + 156 = 278. Across the track the
  // same inset turns 100..112 into 102..110.
  EXPECT_FLOAT_EQ(t.bottom, 278);
  EXPECT_FLOAT_EQ(t.left, 102);
  EXPECT_FLOAT_EQ(t.right, 110);
  // The whole track width hits, not only the drawn thumb; right edge outside.
  EXPECT_TRUE(bar.HitThumb({100, 200}, 300));
  EXPECT_TRUE(bar.HitThumb({111.9f, 200}, 300));
  EXPECT_FALSE(bar.HitThumb({112, 200}, 300));
  EXPECT_FALSE(bar.HitThumb({106, 121}, 300));
  // Free travel 400 - (156 + 4) = 240 for 600 of content.
  bar.dragStart = 200;
  bar.dragStartPos = 0;
  // The pointer moved 320 - 200 = 120 of the 240 free, which is half of the 600 scroll range.
  // Larger moves are clamped: 800 would give 2000 and stops at 600, -250 stops at 0.
  EXPECT_FLOAT_EQ(bar.DragTo(320), 300);
  EXPECT_FLOAT_EQ(bar.DragTo(1000), 600);
  EXPECT_FLOAT_EQ(bar.DragTo(-50), 0);
  bar.track = {0, 0, 12, 30};  // a track shorter than the minimum thumb
  bar.dragStartPos = 17;
  // The minimum thumb of 32 leaves no free travel on a track of 30, so there is no ratio to apply
  // and the position from the start of the drag is kept.
  EXPECT_FLOAT_EQ(bar.DragTo(500), 17);
  // Without an owner the fade jumps.
  bar.hovered = true;
  bar.UpdateFade();
  EXPECT_FLOAT_EQ(bar.fade.Value(), 1);
  EXPECT_FALSE(bar.fade.Running());
}

// A window with one 400 x 400 scroll view around filled content. The pointers only observe: the
// widgets belong to the panel's tree, and each Build sets the pointers anew, so a copy taken
// before a Refill must not be used after it.
struct ScrollWindow : ListsWindow {
  ui::ScrollView* view = nullptr;
  ProbeWidget* content = nullptr;
  ProbeWidget* field = nullptr;

  void Build(Panel& r, float contentHeight) {
    auto v = std::make_unique<ui::ScrollView>();
    v->bounds = {100, 50, 500, 450};
    auto c = std::make_unique<ProbeWidget>("content", &log);
    c->measuredHeight = contentHeight;
    field = c->Add(std::make_unique<ProbeWidget>("field", &log));
    field->bounds = {10, 10, 200, 40};
    field->focusable = true;
    c->fill = ui::Rgb(0xC02020);
    content = v->SetContent(std::move(c));
    view = r.Add(std::move(v));
  }
  bool Open(float contentHeight) {
    return ListsWindow::Open([&](Panel& r) { Build(r, contentHeight); });
  }
  // A fresh view in the same window.
  void Refill(float contentHeight) {
    ListsWindow::Refill([&](Panel& r) { Build(r, contentHeight); });
  }
};

class ScrollViewTest : public ::testing::Test {
 protected:
  // As a fixture member the setting of three lines per notch is in place before a test body starts
  // and lasts until it has ended.
  kvtest::WheelLines lines_{3};
};

TEST_F(ScrollViewTest, ThumbIsDrawnWhereTheGeometrySaysAndOnlyWhenActive) {
  kvtest::AnimationsOff still;
  ScrollWindow s;
  ASSERT_TRUE(s.Open(1000));
  for (float contentHeight : {1000.0f, 400.0f}) {
    SCOPED_TRACE(contentHeight);
    s.Refill(contentHeight);
    // Without animation the position is final at once. With 400 of content there is no scroll
    // range, so the 300 is clamped to 0.
    s.view->ScrollTo(300, false);
    const kvtest::Pixels px = kvtest::snapshot(*s.w);
    ASSERT_FALSE(px.empty());
    const float k = s.scale();
    // x 50 is left of the view, which starts at 100, so this samples the bare window.
    const uint32_t background = px.at(static_cast<int>(50 * k), static_cast<int>(300 * k));
    // The content is clipped to the view: nothing above its top, filled inside.
    EXPECT_EQ(px.at(static_cast<int>(300 * k), static_cast<int>(47 * k)), background);
    EXPECT_LE(kvtest::rgb_distance(px.at(static_cast<int>(300 * k), static_cast<int>(53 * k)), 0xFFC02020u), 2);
    EXPECT_LE(kvtest::rgb_distance(px.at(static_cast<int>(480 * k), static_cast<int>(447 * k)), 0xFFC02020u), 2);
    EXPECT_EQ(px.at(static_cast<int>(300 * k), static_cast<int>(453 * k)), background);
    // The resting bar is 4 DIPs wide at the thumb's right edge (window x 494..498).
    const auto [first, last] = kvtest::inked_rows(px, static_cast<int>(496 * k), static_cast<int>(50 * k),
                                                  static_cast<int>(450 * k), 0xFFC02020u, 16);
    if (contentHeight > 401) {
      // The thumb's 122..278 counts from the view's top, which is at window y 50. The last inked
      // row is inclusive, hence the + 1 to compare it with the bottom edge.
      EXPECT_NEAR(first, (50 + 122) * k, 1.0f);
      EXPECT_NEAR(last + 1, (50 + 278) * k, 1.0f);
      EXPECT_NEAR(s.view->Position(), 300, 0.01f);
    } else {
      EXPECT_EQ(first, -1) << "an inactive bar draws nothing";
      EXPECT_EQ(s.view->Position(), 0.0f);
    }
  }
}

TEST_F(ScrollViewTest, WheelNotchFollowsTheSystemSettingAndAccumulatesOnTheTarget) {
  ScrollWindow s;
  // The range of 2000 - 400 = 1600 keeps the notches below from being cut off at the end.
  ASSERT_TRUE(s.Open(2000));
  s.Wheel(300, 200, -1);
  // The notch is real input and arrives through the message queue, so the target moves only once
  // messages are pumped.
  ASSERT_TRUE(kvtest::pump_until([&] { return s.view->Target() > 0; }));
  // Three lines of 20 DIPs each.
  EXPECT_FLOAT_EQ(s.view->Target(), 60);
  s.Wheel(300, 200, -1);
  ASSERT_TRUE(kvtest::pump_until([&] { return s.view->Target() > 60; }));
  EXPECT_FLOAT_EQ(s.view->Target(), 120) << "a second notch adds to the target, not to the shown position";
  {
    kvtest::WheelLines page(WHEEL_PAGESCROLL);
    // The page setting is a marker, not a line count. It is taken as 10 lines, so the next notch
    // adds 10 x 20 = 200 to the 120.
    EXPECT_FLOAT_EQ(ui::wheelScrollLines(), 10);
    s.Wheel(300, 200, -1);
    ASSERT_TRUE(kvtest::pump_until([&] { return s.view->Target() > 120; }));
    EXPECT_FLOAT_EQ(s.view->Target(), 320);
  }
  // At the top going up the view does not take the wheel.
  s.view->ScrollTo(0, false);
  // The false result is what lets an enclosing view have the notch.
  EXPECT_FALSE(s.view->OnWheel(1, {10, 10}));
}

TEST_F(ScrollViewTest, NotchAtTheBottomScrollsTheOuterView) {
  ListsWindow w;
  ui::ScrollView* outer = nullptr;
  ui::ScrollView* inner = nullptr;
  // The inner view shows 200 of 500 and can scroll by 300, the outer one 300 of 1000 and can
  // scroll by 700. The wheel point (200, 150) is over the inner view, which spans y 50..250 of the
  // page.
  ASSERT_TRUE(w.Open([&](Panel& r) {
    auto o = std::make_unique<ui::ScrollView>();
    o->bounds = {0, 0, 400, 300};
    auto page = std::make_unique<Panel>("page", &w.log);
    page->measuredHeight = 1000;
    auto i = std::make_unique<ui::ScrollView>();
    i->bounds = {20, 50, 380, 250};
    auto c = std::make_unique<ProbeWidget>("inner-content", &w.log);
    c->measuredHeight = 500;
    i->SetContent(std::move(c));
    inner = page->Add(std::move(i));
    o->SetContent(std::move(page));
    outer = r.Add(std::move(o));
  }));
  w.Wheel(200, 150, -1);
  ASSERT_TRUE(kvtest::pump_until([&] { return inner->Target() > 0; }));
  EXPECT_FLOAT_EQ(inner->Target(), 60);
  EXPECT_EQ(outer->Target(), 0.0f);
  // The jump puts the inner view at its end, so the next notch down finds nothing to scroll there
  // and passes to the outer view.
  inner->ScrollTo(inner->MaxScroll(), false);
  w.Wheel(200, 150, -1);
  ASSERT_TRUE(kvtest::pump_until([&] { return outer->Target() > 0; }));
  EXPECT_FLOAT_EQ(outer->Target(), 60);
  EXPECT_FLOAT_EQ(inner->Target(), 300);
}

TEST_F(ScrollViewTest, TrackClickPagesAndThumbDragFollowsThePointer) {
  ScrollWindow s;
  ASSERT_TRUE(s.Open(1000));
  // Below the thumb (which spans 2..158 at 0): a page of 90 % of 400.
  s.Click(494, 50 + 300);
  ASSERT_TRUE(kvtest::pump_until([&] { return s.view->Target() > 0; }));
  EXPECT_FLOAT_EQ(s.view->Target(), 360);
  s.Click(494, 50 + 10);  // above the thumb, now at 146..302
  ASSERT_TRUE(kvtest::pump_until([&] { return s.view->Target() < 360; }));
  EXPECT_FLOAT_EQ(s.view->Target(), 0);

  // Jumping to 0 puts the thumb back at 2..158 without waiting for the page motion, so the press
  // at 60 lands on it.
  s.view->ScrollTo(0, false);
  const POINT from = s.Screen(494, 50 + 60);
  kvtest::mouse_to(from.x, from.y);
  kvtest::mouse_button(0, true);
  // The drag has to begin before the pointer moves, because positions are worked out from where it
  // started.
  ASSERT_TRUE(kvtest::pump_until([&] { return s.view->bar.dragging; }));
  const POINT to = s.Screen(494, 50 + 60 + 120);
  ASSERT_TRUE(kvtest::xdotool(L"mousemove " + std::to_wstring(to.x) + L" " + std::to_wstring(to.y)));
  ASSERT_TRUE(kvtest::pump_until([&] { return s.view->Position() > 0; }));
  // 120 of 240 free DIPs: half of the 600 range, shown at once.
  EXPECT_NEAR(s.view->Position(), 300, 1.0f);
  EXPECT_FALSE(s.view->scroll.Running());
  kvtest::mouse_button(0, false);
  ASSERT_TRUE(kvtest::pump_until([&] { return !s.view->bar.dragging; }));
}

TEST_F(ScrollViewTest, KeysRevealAndShrinkingContent) {
  ScrollWindow s;
  ASSERT_TRUE(s.Open(1000));
  // The focus is on a widget inside the content; the view gets the keys as its ancestor.
  s.host().SetFocus(s.field, ui::FocusByMouse);
  // Each press is worth 40 DIPs, so five of them make 200 even while the first motion is still
  // running.
  for (int i = 0; i < 5; ++i) kvtest::tap(VK_DOWN);
  ASSERT_TRUE(kvtest::pump_until([&] { return s.view->Target() >= 200; }));
  EXPECT_FLOAT_EQ(s.view->Target(), 200) << "five quick presses add up on the target";
  kvtest::tap(VK_NEXT);
  // 200 plus a page of 90 % of 400.
  EXPECT_FLOAT_EQ(s.view->Target(), 560);
  kvtest::tap(VK_END);
  // The end is content less view, 1000 - 400.
  EXPECT_FLOAT_EQ(s.view->Target(), 600);
  kvtest::tap(VK_HOME);
  EXPECT_FLOAT_EQ(s.view->Target(), 0);

  // Window rectangles: the view spans y 50..450.
  s.view->ScrollTo(0, false);
  // The rectangle ends at 480, which is 30 below the view's bottom at 450.
  s.view->RevealRect({120, 420, 200, 480});
  EXPECT_FLOAT_EQ(s.view->Target(), 30) << "bottom meets the view's bottom";
  s.view->ScrollTo(100, false);
  // 580 high, it cannot fit into 400. Its top is 30 above the view's top, so the target goes from
  // 100 to 70.
  s.view->RevealRect({120, 20, 200, 600});
  EXPECT_FLOAT_EQ(s.view->Target(), 70) << "a taller rectangle is aligned at its top";
  s.view->ScrollTo(100, false);
  s.view->RevealRect({120, 100, 200, 200});
  EXPECT_FLOAT_EQ(s.view->Target(), 100) << "already in view";

  // The content shrinks below the position: the next layout jumps, no motion.
  s.view->ScrollTo(600, false);
  s.content->measuredHeight = 500;
  s.host().layoutDirty = true;
  // The range drops from 600 to 500 - 400 = 100. The layout runs inside this call, so the checks
  // need no pumping.
  s.host().UpdateLayout();
  EXPECT_FLOAT_EQ(s.view->Position(), 100);
  EXPECT_FLOAT_EQ(s.view->Target(), 100);
  EXPECT_FALSE(s.view->scroll.Running());
}

}  // namespace
