// Widget timers, animation registration and the tooltip delay, under the
// test clock behind ui::nowMs; ticks are driven by the timer messages.
#include "support/UiWindowTest.h"
#include "ui/draw/Animation.h"

namespace {

using kvtest::CallLog;
using kvtest::ProbeWidget;
using kvtest::TestWindow;

constexpr double kT0 = 1000000;

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::setTestClock(kT0);
    w = std::make_unique<TestWindow>([this](ui::Host&) {
      auto root = std::make_unique<ProbeWidget>("root", &log);
      a = root->Add(std::make_unique<ProbeWidget>("a", &log));
      b = root->Add(std::make_unique<ProbeWidget>("b", &log));
      tip = root->Add(std::make_unique<ProbeWidget>("tip", &log));
      tip->bounds = {100, 100, 300, 200};
      tip->wantsMouse = true;
      tip->tooltip = L"提示文字";
      inner = tip->Add(std::make_unique<ProbeWidget>("inner", &log));
      inner->bounds = {50, 20, 150, 80};
      inner->wantsMouse = true;
      return root;
    });
    ASSERT_TRUE(w->Open());
  }
  void TearDown() override {
    w.reset();
    ui::clearTestClock();
  }
  void Tick() { SendMessageW(w->hwnd, WM_TIMER, ui::kDueTimerId, 0); }

  CallLog log;
  std::unique_ptr<TestWindow> w;
  ProbeWidget* a = nullptr;
  ProbeWidget* b = nullptr;
  ProbeWidget* tip = nullptr;
  ProbeWidget* inner = nullptr;
};

TEST_F(TimerTest, WidgetsDueInOneMillisecondRunInOneTickInOrder) {
  b->ScheduleTimer(10);
  a->ScheduleTimer(10);
  b->ScheduleTimer(10);  // replaces its first request: b now comes after a
  ASSERT_EQ(w->host->dueTimers.size(), 2u);
  ui::setTestClock(kT0 + 8);
  Tick();
  EXPECT_FALSE(log.Has("a:OnTimer"));
  ui::setTestClock(kT0 + 9);  // one millisecond of tolerance
  Tick();
  std::vector<std::string> timers;
  for (const std::string& l : log.lines)
    if (l.find("OnTimer") != std::string::npos) timers.push_back(l);
  EXPECT_EQ(timers, (std::vector<std::string>{"a:OnTimer", "b:OnTimer"}));
  EXPECT_TRUE(w->host->dueTimers.empty());
}

TEST_F(TimerTest, NegativeAndZeroDelaysRunAtTheNextTick) {
  a->ScheduleTimer(-5);
  b->ScheduleTimer(0);
  Tick();
  EXPECT_TRUE(log.Has("a:OnTimer"));
  EXPECT_TRUE(log.Has("b:OnTimer"));
}

// A widget rescheduling itself with 0 from OnTimer waits for the next tick.
// Before the fix it ran again within the same tick for as long as the clock
// allowed; under the frozen test clock that is forever, so the widget stops
// asking after five runs and the count tells.
TEST_F(TimerTest, RescheduleFromOnTimerWaitsForTheNextTick) {
  int runs = 0;
  a->onTimer = [&] {
    if (++runs < 6) a->ScheduleTimer(0);
  };
  a->ScheduleTimer(0);
  Tick();
  EXPECT_EQ(runs, 1);
  Tick();
  EXPECT_EQ(runs, 2);
}

TEST_F(TimerTest, TimerOfADestroyedWidgetNeverFires) {
  a->ScheduleTimer(5);
  b->ScheduleTimer(5);
  w->host->root->children.erase(w->host->root->children.begin());  // destroys a
  ui::setTestClock(kT0 + 10);
  Tick();
  EXPECT_TRUE(log.Has("b:OnTimer"));
  EXPECT_FALSE(log.Has("a:OnTimer"));
}

TEST_F(TimerTest, AnimationListKeepsOneEntryAndTheShortestInterval) {
  struct Slow : ProbeWidget {
    using ProbeWidget::ProbeWidget;
    unsigned AnimationInterval() const override { return 33; }
    bool IsAnimating() const override { return running; }
    bool running = true;
  };
  Slow* slow = w->host->root->Add(std::make_unique<Slow>("slow", &log));
  slow->StartAnimation();
  slow->StartAnimation();
  EXPECT_EQ(w->host->animations.size(), 1u);
  EXPECT_EQ(w->host->animationInterval, 33u);
  a->StartAnimation();  // a is not animating: dropped at the next frame
  EXPECT_EQ(w->host->animationInterval, 16u);
  SendMessageW(w->hwnd, WM_TIMER, ui::kAnimationTimerId, 0);
  EXPECT_EQ(w->host->animations, (std::vector<ui::Widget*>{slow}));
  EXPECT_EQ(w->host->animationInterval, 33u);
  slow->running = false;
  SendMessageW(w->hwnd, WM_TIMER, ui::kAnimationTimerId, 0);
  EXPECT_TRUE(w->host->animations.empty());
  EXPECT_EQ(w->host->animationInterval, 0u);
}

TEST_F(TimerTest, TooltipShowsAfterHalfASecondOfRestAndAChildKeepsTheTarget) {
  std::vector<std::wstring> shown;
  ui::Rect shownRect;
  int hides = 0;
  w->host->SetTooltipHandlers(
      [&](const std::wstring& text, const ui::Rect& r) {
        shown.push_back(text);
        shownRect = r;
        return true;
      },
      [&] { ++hides; });
  // The pointer may rest where an earlier test left it, even over "tip":
  // park it beside it first, so the move below is a real move onto it.
  POINT park{static_cast<LONG>(20 * w->scale), static_cast<LONG>(20 * w->scale)};
  ClientToScreen(w->hwnd, &park);
  ASSERT_TRUE(kvtest::xdotool(L"mousemove " + std::to_wstring(park.x) + L" " + std::to_wstring(park.y)));
  ASSERT_TRUE(kvtest::pump_until([&] { return w->host->mouseInside && w->host->tooltipTarget == nullptr; }));
  POINT p{static_cast<LONG>(120 * w->scale), static_cast<LONG>(110 * w->scale)};
  ClientToScreen(w->hwnd, &p);
  ASSERT_TRUE(kvtest::xdotool(L"mousemove " + std::to_wstring(p.x) + L" " + std::to_wstring(p.y)));
  ASSERT_TRUE(kvtest::pump_until([&] { return w->host->tooltipTarget == tip; }));
  EXPECT_EQ(w->host->tooltipDue, kT0 + 500);
  // Onto the child, which has no text of its own: same target, same delay.
  ui::setTestClock(kT0 + 200);
  POINT q{static_cast<LONG>(200 * w->scale), static_cast<LONG>(150 * w->scale)};
  ClientToScreen(w->hwnd, &q);
  ASSERT_TRUE(kvtest::xdotool(L"mousemove " + std::to_wstring(q.x) + L" " + std::to_wstring(q.y)));
  ASSERT_TRUE(kvtest::pump_until([&] { return w->host->hover == inner; }));
  EXPECT_EQ(w->host->tooltipTarget, tip);
  EXPECT_EQ(w->host->tooltipDue, kT0 + 500);
  ui::setTestClock(kT0 + 498);
  Tick();
  EXPECT_TRUE(shown.empty());
  ui::setTestClock(kT0 + 500);
  Tick();
  ASSERT_EQ(shown, (std::vector<std::wstring>{L"提示文字"}));
  EXPECT_EQ(shownRect.left, 100.0f);
  EXPECT_EQ(shownRect.bottom, 200.0f);
  EXPECT_TRUE(w->host->tooltipShown);
  // A press hides it.
  w->host->OnMouseDown({200, 150}, 0, 1);
  w->host->OnMouseUp({200, 150});
  EXPECT_EQ(hides, 1);
  EXPECT_FALSE(w->host->tooltipShown);
}

TEST_F(TimerTest, ShowHandlerThatHidesLeavesNothingShown) {
  int hides = 0;
  ui::Host* h = w->host.get();
  h->SetTooltipHandlers(
      [&](const std::wstring&, const ui::Rect&) {
        h->HideTooltip();
        return true;
      },
      [&] { ++hides; });
  h->tooltipTarget = tip;
  h->ShowTooltip();
  EXPECT_FALSE(h->tooltipShown);
  EXPECT_EQ(hides, 1);
  h->tooltipTarget = nullptr;
}

}  // namespace
