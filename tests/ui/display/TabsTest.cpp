// The tab strip: widths from the measured labels, proportional shrinking and
// stretching, selection by press and keys, the sliding highlight and the hover
// cross-fade.
#include <cmath>
#include <numeric>

#include "support/ControlWindowFixture.h"
#include "ui/controls/Tabs.h"

namespace {

using kvtest::ListsWindow;
using kvtest::Panel;

const std::vector<std::wstring> kLabels = {L"设备列表", L"最近连接的设备", L"收藏夹"};

struct TabsWindow : ListsWindow {
  ui::Tabs* tabs = nullptr;
  std::vector<int> selects;
  std::vector<float> natural;  // measured label width + 32

  void Build(Panel& r, float width, bool stretch) {
    auto t = std::make_unique<ui::Tabs>(kLabels);
    t->bounds = {40, 40, 40 + width, 76};
    t->stretch = stretch;
    t->onSelect = [this](int i) { selects.push_back(i); };
    tabs = r.Add(std::move(t));
  }
  bool Open(float width, bool stretch = false) {
    const bool ok = ListsWindow::Open([&](Panel& r) { Build(r, width, stretch); });
    if (ok) {
      for (const std::wstring& l : kLabels) {
        natural.push_back(std::ceil(host().textStyles.Measure(l, ui::TextStyle::Label, 0, false).width) + 32);
      }
    }
    return ok;
  }
  // A fresh strip in the same window.
  void Refill(float width, bool stretch) {
    selects.clear();
    ListsWindow::Refill([&](Panel& r) { Build(r, width, stretch); });
  }
  float Sum() const { return std::accumulate(natural.begin(), natural.end(), 0.0f); }
};

TEST(Tabs, WidthShrinkAndStretchFollowTheMeasuredLabels) {
  TabsWindow probe;
  ASSERT_TRUE(probe.Open(1000));
  EXPECT_FLOAT_EQ(probe.tabs->Measure(probe.host().layoutContext, 2000).width, 8 + probe.Sum() + 2 * 4);
  EXPECT_EQ(probe.tabs->Measure(probe.host().layoutContext, 2000).height, 36.0f);
  EXPECT_FLOAT_EQ(probe.tabs->Measure(probe.host().layoutContext, 100).width, 100);
  const float sum = probe.Sum();
  ASSERT_GT(sum, 200 - 16) << "the labels must not fit in 200 DIPs";
  struct Case {
    float width;
    bool stretch;
    float factor;
  };
  for (const Case& c : {Case{1000, false, 1}, Case{200, false, (200 - 16) / sum}, Case{1000, true, (1000 - 16) / sum}}) {
    SCOPED_TRACE(testing::Message() << c.width << (c.stretch ? " stretched" : ""));
    TabsWindow& w = probe;
    w.Refill(c.width, c.stretch);
    const float px = 1 / w.scale();
    float x = 4;
    for (size_t i = 0; i < kLabels.size(); ++i) {
      EXPECT_NEAR(w.tabs->tabLeft[i], x, px / 2 + 1e-3f);
      EXPECT_NEAR(w.tabs->tabWidth[i], c.factor * w.natural[i], px + 1e-3f);
      x += c.factor * w.natural[i] + 4;
    }
    // The first layout puts the highlight under the selected tab at once.
    EXPECT_FALSE(w.tabs->indicatorX.Running());
    EXPECT_FLOAT_EQ(w.tabs->indicatorX.Value(), w.tabs->tabLeft[0]);
    EXPECT_FLOAT_EQ(w.tabs->indicatorWidth.Value(), w.tabs->tabWidth[0]);
  }
}

TEST(Tabs, SelectionByPressKeysAndProgram) {
  kvtest::AnimationsOn motion;
  TabsWindow w;
  ASSERT_TRUE(w.Open(1000));
  ASSERT_FALSE(ui::animationsOff);
  ui::Tabs& t = *w.tabs;
  // Select(2, false): the highlight slides, the owner is not told.
  t.Select(2, false);
  EXPECT_EQ(t.selected, 2);
  EXPECT_TRUE(w.selects.empty());
  EXPECT_TRUE(t.indicatorX.Running());
  EXPECT_FLOAT_EQ(t.indicatorX.to, t.tabLeft[2]);
  EXPECT_FLOAT_EQ(t.indicatorWidth.to, t.tabWidth[2]);
  t.Select(2, true);
  t.Select(7, true);
  t.Select(-1, true);
  EXPECT_TRUE(w.selects.empty()) << "the current or a missing tab: nothing";
  // A press selects (not the release); the margins select nothing.
  const float mid = t.tabLeft[1] + t.tabWidth[1] / 2;
  const POINT p = w.Screen(40 + mid, 58);
  kvtest::mouse_to(p.x, p.y);
  kvtest::mouse_button(0, true);
  ASSERT_TRUE(kvtest::pump_until([&] { return !w.selects.empty(); }));
  EXPECT_EQ(w.selects, std::vector<int>{1});
  kvtest::mouse_button(0, false);
  EXPECT_EQ(t.TabAt(1), -1);
  EXPECT_EQ(t.TabAt(t.tabLeft[0] - 1.5f), 0);
  // Keys: End, Right on the last and Left on the first change nothing.
  w.host().SetFocus(&t, ui::FocusByKeyboard);
  kvtest::tap(VK_END);
  kvtest::tap(VK_RIGHT);
  kvtest::tap(VK_HOME);
  kvtest::tap(VK_LEFT);
  kvtest::tap(VK_RIGHT);
  EXPECT_EQ(w.selects, (std::vector<int>{1, 2, 0, 1}));
  EXPECT_FALSE(t.OnKeyDown({VK_UP}));
}

TEST(Tabs, HoverCrossFadeResumesFromTheFadingValue) {
  kvtest::AnimationsOn motion;
  TabsWindow w;
  ASSERT_TRUE(w.Open(1000));
  ui::Tabs& t = *w.tabs;
  ui::setTestClock(1000);
  t.SetHovered(1);
  ui::setTestClock(1060);  // half way through 120 ms
  const float half = t.hoverIn.Value();
  ASSERT_GT(half, 0.1f);
  ASSERT_LT(half, 0.99f);
  t.SetHovered(2);
  EXPECT_EQ(t.fadingTab, 1);
  EXPECT_FLOAT_EQ(t.hoverOut.Value(), half);
  t.SetHovered(1);  // back before the fades end: tab 1 resumes from its value
  EXPECT_FLOAT_EQ(t.hoverIn.Value(), half);
  EXPECT_FLOAT_EQ(t.hoverIn.to, 1);
  ui::clearTestClock();
}

}  // namespace
