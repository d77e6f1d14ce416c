/*
 * Checks the easing curves and the animated value against fixed millisecond clock readings, so
 * expected numbers can be worked out by hand; the last test reads the real clock. A test sets the
 * clock, gives the animation a start with Set and a goal with Retarget, then moves the clock and
 * reads Value. The test clock and the animations switch are globals, so the fixture resets both
 * after each test.
 */
#include "ui/draw/Animation.h"

namespace {

class AnimationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ui::clearTestClock();
    ui::animationsOff = false;
  }
};

TEST_F(AnimationTest, EveryCurveIsClampedAndUnknownCurvesEaseOut) {
  for (int curve : {0, 1, 2, 3, 7, -1}) {
    SCOPED_TRACE(curve);
    EXPECT_EQ(ui::ease(curve, -0.5f), 0.0f);
    EXPECT_EQ(ui::ease(curve, 1.5f), 1.0f);
  }
  for (float t : {0.1f, 0.3f, 0.5f, 0.9f}) EXPECT_EQ(ui::ease(7, t), ui::ease(ui::EaseOut, t));
  // The expected numbers fit cubics: 1 - 0.5^3 = 0.875, 0.5^3 = 0.125 and 4 * 0.25^3 = 0.0625.
  EXPECT_FLOAT_EQ(ui::ease(ui::EaseOut, 0.5f), 0.875f);
  EXPECT_FLOAT_EQ(ui::ease(ui::EaseIn, 0.5f), 0.125f);
  EXPECT_FLOAT_EQ(ui::ease(ui::EaseInOut, 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(ui::ease(ui::EaseInOut, 0.25f), 0.0625f);
  EXPECT_FLOAT_EQ(ui::ease(ui::Linear, 0.25f), 0.25f);
}

TEST_F(AnimationTest, ValueFollowsTheClockAndEndsExactlyOnTarget) {
  ui::setTestClock(1000);
  ui::Animation a;
  a.Set(0.2f);
  EXPECT_TRUE(a.Retarget(0.7f, 120, ui::Linear));
  EXPECT_FLOAT_EQ(a.Value(), 0.2f);
  ui::setTestClock(1060);
  // Half of 120 ms on a straight line: 0.2 + 0.5 * (0.7 - 0.2) = 0.45.
  EXPECT_FLOAT_EQ(a.Value(), 0.45f);
  EXPECT_TRUE(a.Running());
  ui::setTestClock(1000 + 119.999);
  EXPECT_LT(a.Value(), 0.7f);
  ui::setTestClock(5000);
  EXPECT_EQ(a.Value(), 0.7f);
  EXPECT_FALSE(a.Running());
  EXPECT_FALSE(a.Retarget(0.7f, 120, ui::Linear));  // same target: nothing starts
}

TEST_F(AnimationTest, ReversalStartsWhereTheValueIsAndTakesTheFullTime) {
  ui::setTestClock(0);
  ui::Animation a;
  a.Set(0);
  a.Retarget(1, 120, ui::EaseOut);
  ui::setTestClock(60);
  const float mid = a.Value();
  EXPECT_FLOAT_EQ(mid, 0.875f);
  a.Retarget(0, 120, ui::EaseOut);
  EXPECT_FLOAT_EQ(a.Value(), mid);
  ui::setTestClock(60 + 119);
  EXPECT_GT(a.Value(), 0.0f);
  ui::setTestClock(60 + 120);
  EXPECT_EQ(a.Value(), 0.0f);
}

TEST_F(AnimationTest, AnimationsOffJumpsToTheTarget) {
  ui::animationsOff = true;
  ui::Animation a;
  a.Set(0);
  EXPECT_TRUE(a.Retarget(1, 180, ui::EaseInOut));
  EXPECT_EQ(a.duration, 0);
  EXPECT_EQ(a.Value(), 1.0f);
  EXPECT_EQ(ui::motionMs(120), 0);
}

TEST_F(AnimationTest, RealClockAdvances) {
  const double a = ui::nowMs();
  Sleep(20);
  EXPECT_GE(ui::nowMs() - a, 10.0);
}

}  // namespace
