// Spinner, progress bar, badge and tag on a real window: sizes from the text
// styles, the arc and the bar in pixels, the animation list, tag clicks.
#include <cmath>

#include "support/ControlWindowFixture.h"
#include "ui/controls/Status.h"

namespace {

using kvtest::ListsWindow;
using kvtest::Panel;

TEST(Status, SpinnerSizesArcAndAnimationList) {
  kvtest::AnimationsOn motion;
  ListsWindow w;
  ui::Spinner* spinner = nullptr;
  ui::Spinner* labelled = nullptr;
  Panel* page = nullptr;
  ASSERT_TRUE(w.Open([&](Panel& r) {
    auto p = std::make_unique<Panel>("page", &w.log);
    p->bounds = {0, 0, 400, 300};
    page = r.Add(std::move(p));
    auto s = std::make_unique<ui::Spinner>(2);
    s->bounds = {40, 40, 72, 72};
    spinner = page->Add(std::move(s));
    auto l = std::make_unique<ui::Spinner>(0);
    l->text = L"正在连接";
    l->bounds = {40, 100, 200, 124};
    labelled = page->Add(std::move(l));
  }));
  const ui::LayoutContext& ctx = w.host().layoutContext;
  ui::Spinner small(0);
  EXPECT_EQ(small.Measure(ctx, 500).width, 16.0f);
  EXPECT_EQ(small.Measure(ctx, 500).height, 16.0f);
  EXPECT_EQ(ui::Spinner(7).diameter, 24.0f);
  const ui::Size m = labelled->Measure(ctx, 500);
  // The 16-DIP circle, the 8-DIP gap and one more, and four ideographs of
  // one em each at the body style's 13 DIP; the circle is taller than a
  // body line.
  EXPECT_FLOAT_EQ(m.width, 16 + 9 + 4 * 13);
  EXPECT_FLOAT_EQ(m.height, 16);
  EXPECT_FLOAT_EQ(labelled->Measure(ctx, 30).width, 30);

  // Spinning and visible: on the Host's animation list; the page hidden: off it.
  spinner->Invalidate();
  ASSERT_TRUE(kvtest::pump_until([&] {
    const auto& a = w.host().animations;
    return std::find(a.begin(), a.end(), spinner) != a.end();
  }));
  page->SetVisible(false);
  w.Frame();
  const auto& a = w.host().animations;
  EXPECT_EQ(std::find(a.begin(), a.end(), spinner), a.end());
  EXPECT_EQ(std::find(a.begin(), a.end(), labelled), a.end());
  EXPECT_FLOAT_EQ(spinner->Angle(), 0);
  // Shown again it resumes at the angle the clock gives.
  ui::setTestClock(spinner->startedAt + 450);
  page->SetVisible(true);
  EXPECT_FLOAT_EQ(spinner->Angle(), 180);
  ui::clearTestClock();
}

TEST(Status, SpinnerArcRestsAtTwelveWithoutAnimation) {
  kvtest::AnimationsOff still;
  ListsWindow w;
  ASSERT_TRUE(w.Open([&](Panel& r) {
    auto s = std::make_unique<ui::Spinner>(2);
    s->bounds = {40, 40, 72, 72};
    r.Add(std::move(s));
  }));
  ASSERT_TRUE(ui::animationsOff);
  // With animation off the arc rests at 12 o'clock and runs 100 degrees
  // clockwise: accent at the top and at 3 o'clock, the track at 9 o'clock.
  const kvtest::Pixels px = kvtest::snapshot(*w.w);
  ASSERT_FALSE(px.empty());
  theme::current();
  const float k = w.scale();
  const float r = (32 - 3) / 2.0f;
  auto at = [&](float x, float y) { return px.at(static_cast<int>(x * k), static_cast<int>(y * k)); };
  const uint32_t accent = kvtest::argb(theme::palette.accent);
  const uint32_t track = kvtest::argb(theme::tones.track);
  EXPECT_LE(kvtest::rgb_distance(at(56 + 4, 56 - r), accent), 40);
  EXPECT_LE(kvtest::rgb_distance(at(56 + r, 56 + 2), accent), 40);
  EXPECT_LE(kvtest::rgb_distance(at(56 - r, 56), track), 40);
  EXPECT_GT(kvtest::rgb_distance(at(56 - r, 56), accent), 40);
}

TEST(Status, ProgressBarFillStubAndIndeterminateSegment) {
  kvtest::AnimationsOff still;
  ListsWindow w;
  ui::ProgressBar* bars[4] = {};
  ASSERT_TRUE(w.Open([&](Panel& r) {
    for (int i = 0; i < 4; ++i) {
      auto b = std::make_unique<ui::ProgressBar>();
      b->bounds = {50, 50.0f + i * 40, 350, 62.0f + i * 40};
      bars[i] = r.Add(std::move(b));
    }
  }));
  bars[0]->value.Set(0.001f);
  bars[1]->value.Set(0.01f);
  bars[2]->value.Set(0.4f);
  bars[3]->SetIndeterminate(true);
  EXPECT_EQ(bars[0]->Measure(w.host().layoutContext, 500).height, 12.0f);
  w.root->Invalidate();
  const kvtest::Pixels px = kvtest::snapshot(*w.w);
  ASSERT_FALSE(px.empty());
  theme::current();
  const float k = w.scale();
  auto at = [&](float x, float y) { return px.at(static_cast<int>(x * k), static_cast<int>(y * k)); };
  const uint32_t accent = kvtest::argb(theme::palette.accent);
  const uint32_t track = kvtest::argb(theme::tones.track);
  struct Case {
    int bar;
    float x;  // local
    bool filled;
  };
  // 0.001 of 300 is 0.3 DIP: the track only. 0.01 is 3 DIPs: a 6-DIP stub.
  // 40 %: to 120. Indeterminate and still: 90..210.
  for (const Case& c : {Case{0, 1.5f, false}, Case{1, 1.5f, true}, Case{1, 4.5f, true}, Case{1, 7.5f, false},
                        Case{2, 110, true}, Case{2, 130, false}, Case{3, 80, false}, Case{3, 100, true},
                        Case{3, 200, true}, Case{3, 220, false}}) {
    SCOPED_TRACE(testing::Message() << "bar " << c.bar << " x " << c.x);
    const uint32_t p = at(50 + c.x, 56.0f + c.bar * 40);
    EXPECT_LE(kvtest::rgb_distance(p, c.filled ? accent : track), 3);
  }
}

TEST(Status, IndeterminateSweepFollowsTheClock) {
  kvtest::AnimationsOn motion;
  ListsWindow w;
  ui::ProgressBar* bar = nullptr;
  ASSERT_TRUE(w.Open([&](Panel& r) {
    auto b = std::make_unique<ui::ProgressBar>();
    b->bounds = {50, 50, 350, 62};
    bar = r.Add(std::move(b));
  }));
  ASSERT_FALSE(ui::animationsOff);
  bar->SetIndeterminate(true);
  EXPECT_TRUE(bar->IsAnimating());
  theme::current();
  const float k = w.scale();
  const uint32_t accent = kvtest::argb(theme::palette.accent);
  struct Case {
    double t;
    float inside;   // local x that must be filled, or -1
    float outside;  // local x that must show the track
  };
  // At the start and the end of a sweep nothing shows; half way through the
  // 105-DIP segment runs from 97.5 to 202.5; a quarter in it is partly out.
  for (const Case& c : {Case{0, -1, 150}, Case{1400, -1, 150}, Case{700, 150, 90}, Case{350, 4, 60}}) {
    SCOPED_TRACE(c.t);
    ui::setTestClock(bar->startedAt + c.t);
    bar->Invalidate();
    const kvtest::Pixels px = kvtest::snapshot(*w.w);
    ASSERT_FALSE(px.empty());
    auto at = [&](float x) { return px.at(static_cast<int>((50 + x) * k), static_cast<int>(56 * k)); };
    if (c.inside >= 0) {
      EXPECT_LE(kvtest::rgb_distance(at(c.inside), accent), 3);
    }
    EXPECT_GT(kvtest::rgb_distance(at(c.outside), accent), 20);
    if (c.inside < 0) {
      for (float x = 1; x < 299; x += 3) ASSERT_GT(kvtest::rgb_distance(at(x), accent), 20) << x;
    }
  }
  ui::clearTestClock();
  bar->SetIndeterminate(false);
  w.Frame();
  EXPECT_FALSE(bar->IsAnimating());
}

TEST(Status, BadgeTextAndSizes) {
  EXPECT_EQ(ui::badgeText(120, 99), L"99+");
  EXPECT_EQ(ui::badgeText(99, 99), L"99");
  EXPECT_EQ(ui::badgeText(0, 99), L"0");
  ListsWindow w;
  ASSERT_TRUE(w.Open([](Panel&) {}));
  const ui::LayoutContext& ctx = w.host().layoutContext;
  const ui::TextStyles& styles = w.host().textStyles;
  ui::Badge many(120, 99, 1);
  EXPECT_FLOAT_EQ(many.Measure(ctx, 100).width,
                  std::max(std::ceil(styles.Measure(L"99+", ui::TextStyle::Micro, 0, false).width) + 10, 18.0f));
  EXPECT_EQ(many.Measure(ctx, 100).height, 18.0f);
  ui::Badge one(1, 99, 5);
  EXPECT_EQ(one.Measure(ctx, 100).width, 18.0f);
  one.dot = true;
  EXPECT_EQ(one.Measure(ctx, 100).width, 8.0f);
  EXPECT_EQ(one.Measure(ctx, 100).height, 8.0f);
}

TEST(Status, TagClicksRemoveAndToggle) {
  ListsWindow w;
  ui::Tag* removable = nullptr;
  ui::Tag* checkable = nullptr;
  ui::Tag* plain = nullptr;
  std::vector<std::string> calls;
  ASSERT_TRUE(w.Open([&](Panel& r) {
    auto a = std::make_unique<ui::Tag>(L"会议室", 3);
    a->removable = true;
    a->bounds = {50, 50, 150, 72};
    a->onRemove = [&] { calls.push_back(std::string("remove:") + (removable->visible ? "visible" : "hidden")); };
    removable = r.Add(std::move(a));
    auto b = std::make_unique<ui::Tag>(L"收藏", 1);
    b->checkable = true;
    b->bounds = {200, 50, 260, 72};
    b->onToggle = [&](bool v) { calls.push_back(v ? "toggle:on" : "toggle:off"); };
    checkable = r.Add(std::move(b));
    auto c = std::make_unique<ui::Tag>(L"离线", 0);
    c->bounds = {300, 50, 360, 72};
    plain = r.Add(std::move(c));
  }));
  const ui::LayoutContext& ctx = w.host().layoutContext;
  const float text = std::ceil(w.host().textStyles.Measure(L"会议室", ui::TextStyle::Micro, 0, false).width);
  EXPECT_FLOAT_EQ(removable->Measure(ctx, 500).width, text + 16 + 14);
  EXPECT_EQ(removable->Measure(ctx, 500).height, 22.0f);
  EXPECT_EQ(plain->Cursor(), ui::kCursorArrow);
  EXPECT_FALSE(plain->WantsMouse());
  EXPECT_EQ(checkable->Cursor(), ui::kCursorHand);
  // A click on the removable tag's body does nothing; on its cross it hides
  // before onRemove runs.
  w.Click(60, 61);
  EXPECT_TRUE(calls.empty());
  w.Click(150 - 8, 61);
  ASSERT_TRUE(kvtest::pump_until([&] { return !calls.empty(); }));
  EXPECT_EQ(calls, std::vector<std::string>{"remove:hidden"});
  // Checkable: left click toggles, middle click does not, Space on key-up does.
  calls.clear();
  w.Click(230, 61);
  ASSERT_TRUE(kvtest::pump_until([&] { return !calls.empty(); }));
  EXPECT_TRUE(checkable->selected);
  const POINT p = w.Screen(230, 61);
  kvtest::click(p.x, p.y, 2);
  EXPECT_TRUE(checkable->selected);
  EXPECT_EQ(w.host().focus, checkable);
  kvtest::tap(VK_SPACE);
  EXPECT_FALSE(checkable->selected);
  EXPECT_EQ(calls, (std::vector<std::string>{"toggle:on", "toggle:off"}));
  checkable->SetSelected(false);
  EXPECT_EQ(calls.size(), 2u) << "unchanged: no callback";
}

}  // namespace
