// Pixels drawn through the Painter into a WIC bitmap, read back exactly.
#include <cmath>
#include <set>

#include "support/UiCanvas.h"
#include "ui/draw/Theme.h"

namespace {

using kvtest::argb;
using kvtest::Canvas;
using kvtest::Pixels;
using ui::Color;
using ui::Rgb;

constexpr Color kWhite = Rgb(0xFFFFFF);
constexpr Color kBlack = Rgb(0x000000);
constexpr Color kRed = Rgb(0xFF0000);

class PainterTest : public ::testing::Test {
 protected:
  // The theme flag is a global that the tone icon test changes. Resetting it and marking the theme
  // stale keeps the last theme out of the next test.
  void TearDown() override {
    kelvaron::light_theme = 0;
    theme::markStale();
  }
};

TEST_F(PainterTest, OneDipLineAt144DpiCoversTwoWholeRows) {
  Canvas canvas(40, 20, 144);
  ASSERT_TRUE(canvas.ok());
  // One DIP is 1.5 pixels at 144 DPI, which would leave a half covered row. The line is widened to
  // 2 pixels around y = 10 * 1.5 = 15, so it fills rows 14 and 15.
  ASSERT_TRUE(canvas.Draw([](ui::Painter& p) { p.DrawLine({0, 10}, {40, 10}, kBlack, 1); }));
  const Pixels px = canvas.Read();
  for (int y = 10; y < 20; ++y) {
    SCOPED_TRACE(y);
    const uint32_t expected = (y == 14 || y == 15) ? argb(kBlack) : argb(kWhite);
    EXPECT_EQ(px.at(30, y), expected);
  }
  // At 96 DPI the same line sits on pixel centres: row 10 only.
  Canvas flat(40, 20, 96);
  ASSERT_TRUE(flat.Draw([](ui::Painter& p) { p.DrawLine({0, 10}, {40, 10}, kBlack, 1); }));
  const Pixels fp = flat.Read();
  EXPECT_EQ(fp.at(20, 9), argb(kWhite));
  EXPECT_EQ(fp.at(20, 10), argb(kBlack));
  EXPECT_EQ(fp.at(20, 11), argb(kWhite));
}

TEST_F(PainterTest, FractionalRectanglesLeaveNoPartlyCoveredPixel) {
  for (unsigned dpi : {96u, 120u, 144u}) {
    SCOPED_TRACE(dpi);
    Canvas canvas(60, 40, dpi);
    ASSERT_TRUE(canvas.ok());
    ASSERT_TRUE(canvas.Draw([](ui::Painter& p) {
      p.PushTranslate(0.37f, 0.61f);
      // The translation and the edges are fractions that do not fall on pixel boundaries by
      // themselves. The left edge is at 10.3 + 0.37 = 10.67 DIPs, about 13.34 pixels at 120 DPI,
      // so snapping has to happen after translation and scale are both applied.
      p.FillRect({10.3f, 5.6f, 30.45f, 20.2f}, kBlack);
      p.FillRect({33.77f, 7.13f, 51.5f, 33.33f}, kRed);
      p.PopTranslate();
    }));
    const Pixels px = canvas.Read();
    // Collecting the distinct colours checks the whole bitmap at once: one antialiased edge pixel
    // would add a fourth colour to the set.
    std::set<uint32_t> seen(px.data.begin(), px.data.end());
    EXPECT_EQ(seen, (std::set<uint32_t>{argb(kWhite), argb(kBlack), argb(kRed)}));
  }
}

// See-through gradient stops blend over what is below (Wine's brushes alone
// drew them opaque: white at 50 % read 0xFFFFFFFF), inside the rounded corners.
TEST_F(PainterTest, TranslucentGradientStopsBlendInsideTheirRoundedRectangle) {
  Canvas canvas(80, 40);
  ASSERT_TRUE(canvas.ok());
  const Color half[] = {Rgb(0xFFFFFF, 0.5f), Rgb(0xFFFFFF, 0.5f)};
  const Color fade[] = {Rgb(0xFFFFFF, 1), Rgb(0xFFFFFF, 0)};
  ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) {
    p.FillGradient({0, 0, 40, 40}, 10, half, 2, true);
    p.PushOpacity(0.5f);
    p.FillRadialGradient({40, 0, 80, 40}, 0, {60, 20}, 20, fade, 2);
    p.PopOpacity();
  }, kBlack));
  const Pixels px = canvas.Read();
  // White at half alpha over black gives 0.5 * 255, about 128. Equal stops make this hold at any
  // point of the gradient.
  EXPECT_NEAR(kvtest::channel(px.at(20, 20), 16), 128, 2);
  EXPECT_EQ(px.at(0, 0), argb(kBlack)) << "outside the rounded corner";
  // Pixel centres (60.5, 20.5) and (70.5, 20.5): 0.035 and 0.526 of the way out, at half opacity.
  EXPECT_NEAR(kvtest::channel(px.at(60, 20), 8), 123, 2);
  // The alpha left at this point is 1 - 0.526 = 0.474, and half opacity makes it 0.474 * 0.5 *
  // 255, about 60.
  EXPECT_NEAR(kvtest::channel(px.at(70, 20), 8), 60, 2);
  // This pixel is about 27.6 DIPs from the centre, beyond the radius of 20, where the transparent
  // last stop continues.
  EXPECT_EQ(px.at(79, 0), argb(kBlack)) << "past the gradient's radius";
}

TEST_F(PainterTest, OpacityMultipliesTheColoursAlpha) {
  Canvas canvas(20, 20);
  ASSERT_TRUE(canvas.Draw(
      [](ui::Painter& p) {
        p.PushOpacity(0.5f);
        p.FillRect({0, 0, 10, 20}, kWhite.WithAlpha(0.5f));
        p.PushOpacity(7);  // clamped to 1: stays at 0.5
        p.FillRect({10, 0, 20, 10}, kWhite);
        p.PopOpacity();
        p.PopOpacity();
        p.FillRect({10, 10, 20, 20}, kWhite.WithAlpha(0));  // transparent: nothing
      },
      kBlack));
  const Pixels px = canvas.Read();
  EXPECT_NEAR(kvtest::channel(px.at(5, 5), 16), 64, 1);   // 0.25 of white over black
  EXPECT_NEAR(kvtest::channel(px.at(15, 5), 16), 128, 1);
  EXPECT_EQ(px.at(15, 15), argb(kBlack));
}

TEST_F(PainterTest, ClipOutsideTheCurrentClipShowsNothing) {
  Canvas canvas(50, 50);
  ASSERT_TRUE(canvas.Draw([](ui::Painter& p) {
    p.PushClip({0, 0, 20, 20});
    // A pushed clip is intersected with the current one. These two squares do not overlap, so the
    // result is empty and the fill of the whole canvas below must leave no mark.
    p.PushClip({30, 30, 45, 45});
    const ui::Rect c = p.CurrentClip();
    EXPECT_TRUE(c.Empty());
    p.FillRect({0, 0, 50, 50}, kBlack);
    p.PopClip();
    p.PushTranslate(5, 5);
    p.PushClip({0, 0, 10, 10});  // window (5, 5, 15, 15)
    // With the translation this covers (0, 0) to (55, 55), more than the canvas, so the edges of
    // the red square come from the clip alone. The right and bottom edges are exclusive: pixel 14
    // is red and pixel 15 is not.
    p.FillRect({-5, -5, 50, 50}, kRed);
    p.PopClip();
    p.PopTranslate();
    p.PopClip();
  }));
  const Pixels px = canvas.Read();
  EXPECT_EQ(px.at(40, 40), argb(kWhite));
  EXPECT_EQ(px.at(4, 4), argb(kWhite));
  EXPECT_EQ(px.at(5, 5), argb(kRed));
  EXPECT_EQ(px.at(14, 14), argb(kRed));
  EXPECT_EQ(px.at(15, 15), argb(kWhite));
}

TEST_F(PainterTest, FinishLeavesNoClipOrTransformForTheNextPass) {
  Canvas canvas(30, 30);
  ASSERT_TRUE(canvas.Draw([](ui::Painter& p) {
    p.PushTranslate(20, 20);
    p.PushClip({0, 0, 5, 5});
    p.PushClip({0, 0, 3, 3});
    // Finish has to undo one translation and two clips. If they survived, the fill would start at
    // (20, 20) and be cut to 3 pixels, which would blacken the pixel at (22, 22) that is checked
    // below.
    p.Finish();  // stacks left unbalanced on purpose
    p.FillRect({0, 0, 10, 10}, kBlack);
  }));
  const Pixels px = canvas.Read();
  EXPECT_EQ(px.at(0, 0), argb(kBlack));
  EXPECT_EQ(px.at(9, 9), argb(kBlack));
  EXPECT_EQ(px.at(22, 22), argb(kWhite));
}

TEST_F(PainterTest, ArcWithNegativeSweepRunsCounterClockwise) {
  Canvas canvas(100, 100);
  // Angle 0 points to 12 o'clock, so a sweep of -90 ends at 9 o'clock and its middle lies at
  // 10:30.
  ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) { p.surface().StrokeArc({50, 50}, 30, 0, -90, kBlack, 4); }));
  const Pixels px = canvas.Read();
  const float d = 30 * std::sqrt(0.5f);
  EXPECT_EQ(px.at(static_cast<int>(50 - d), static_cast<int>(50 - d)), argb(kBlack));  // 10:30
  EXPECT_EQ(px.at(static_cast<int>(50 + d), static_cast<int>(50 - d)), argb(kWhite));  // 1:30
  // A true circle: the point at 11 o'clock is on it, the chord's middle is not.
  EXPECT_EQ(px.at(static_cast<int>(50 - 15), static_cast<int>(50 - 26)), argb(kBlack));
  // The chord runs from (20, 50) to (50, 20), so its middle is (35, 35). That is about 21 from the
  // centre, while the stroke covers 28 to 32.
  EXPECT_EQ(px.at(35, 35), argb(kWhite));
  EXPECT_EQ(px.at(78, 78), argb(kWhite));
}

TEST_F(PainterTest, WarningToneIconPicksTheGlyphByContrast) {
  struct Case {
    int light;
    uint32_t disc;
    uint32_t glyph;
  };
  for (const Case& c : {Case{1, 0xFFB45309, 0xFFFFFFFF}, Case{0, 0xFFFBBF24, 0xFF18181B}}) {
    SCOPED_TRACE(c.light);
    kelvaron::light_theme = c.light;
    // The theme is marked stale after the flag changes and before drawing, so the icon takes the
    // colours of this case.
    theme::markStale();
    Canvas canvas(100, 100);
    ASSERT_TRUE(canvas.Draw([](ui::Painter& p) { p.DrawToneIcon({50, 50}, 36, theme::Warning); }));
    const Pixels px = canvas.Read();
    EXPECT_EQ(px.at(36, 50), c.disc);
    EXPECT_EQ(px.at(49, 46), c.glyph);  // the stem of the exclamation mark
    EXPECT_EQ(px.at(49, 58), c.glyph);  // its dot
    EXPECT_EQ(px.at(49, 54), c.disc);   // the gap between
  }
}

TEST_F(PainterTest, DegenerateInputDrawsNothing) {
  Canvas canvas(40, 40);
  const Color c = kBlack;
  const Color colors[20] = {kBlack, kRed};
  ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) {
    p.FillRect({30, 10, 10, 30}, c);
    p.FillRect({10, 10, 10, 30}, c);
    // Ordered comparisons with NaN are false, so a check such as right <= left does not reject
    // this rectangle by itself.
    p.FillRect({NAN, 0, 10, 10}, c);
    p.FillRoundRect({0, 0, 40, 40}, -3, c);
    p.StrokeRoundRect({0, 0, 40, 40}, -3, c, 1);
    // Insetting by half the stroke on both sides would leave a width of 0.5 - 2 = -1.5.
    p.StrokeRoundRect({10, 10, 10.5f, 30}, 0, c, 2);  // narrower than the stroke
    p.FillCircle({20, 20}, -5, c);
    p.StrokeCircle({20, 20}, 0, c, 2);
    p.FillGradient({0, 0, 40, 40}, 0, colors, 1, true);
    p.FillGradient({0, 0, 40, 40}, -1, colors, 2, true);
    p.FillRadialGradient({0, 0, 40, 40}, 0, {20, 20}, 0, colors, 2);
    const ui::Point one[1] = {{1, 1}};
    p.surface().DrawPolyline(one, 1, c, 3);
    const ui::Point two[2] = {{1, 1}, {30, 30}};
    p.surface().FillPolygon(two, 2, c);
    p.surface().StrokeArc({20, 20}, -4, 0, 90, c, 3);
    p.surface().StrokeArc({20, 20}, 10, 0, 0, c, 3);
    p.DrawCheckMark({20, 20}, 20, c, 3, 0);
    p.DrawGlow({5, 5, 30, 30}, 3, c, 0);
    p.DrawText(L"abc", ui::TextStyle::Body, {30, 0, 0, 40}, c);
    p.DrawText(L"abc", ui::TextStyle::Body, {0, 0, 40, 40}, c.WithAlpha(0));
    p.DrawText(L"abc", static_cast<ui::TextStyle>(42), {0, 0, 40, 40}, c);
  }));
  const Pixels px = canvas.Read();
  for (uint32_t v : px.data) ASSERT_EQ(v, argb(kWhite));
}

TEST_F(PainterTest, GradientsUseAtMostSixteenStops) {
  Canvas canvas(160, 20);
  ASSERT_TRUE(canvas.ok());
  Color colors[20];
  // Sixteen even stops over 160 pixels are about 10.7 apart, so black lasts until stop 14 at about
  // 149 and pixel 140 is black. If all twenty colours were used, the stops would be about 8.4
  // apart and pixel 140 would already be blue.
  for (int i = 0; i < 20; ++i) colors[i] = i < 15 ? kBlack : i == 15 ? kRed : Rgb(0x0000FF);  // 17th on: ignored
  EXPECT_FALSE(canvas.surface.CreateGradientStops(colors, 1));  // outside a pass: none either way
  ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) {
    EXPECT_FALSE(p.surface().CreateGradientStops(colors, 1));
    // The stop collection refuses 17 colours outright, while FillGradient below accepts 20 and
    // uses the first sixteen.
    EXPECT_FALSE(p.surface().CreateGradientStops(colors, 17));
    EXPECT_TRUE(p.surface().CreateGradientStops(colors, 2));
    EXPECT_TRUE(p.surface().CreateGradientStops(colors, 16));
    p.FillGradient({0, 0, 160, 20}, 0, colors, 20, false);
  }));
  const Pixels px = canvas.Read();
  EXPECT_EQ(px.at(2, 10), argb(kBlack));
  EXPECT_EQ(px.at(140, 10), argb(kBlack));
  // The sixteenth colour is the last stop, at the right edge.
  EXPECT_GT(kvtest::channel(px.at(159, 10), 16), 200);
  // The channel at shift 0 is blue, so any trace of the ignored colours would show here.
  EXPECT_EQ(kvtest::channel(px.at(159, 10), 0), 0);
}

TEST_F(PainterTest, CheckMarkProgressDrawsPartOfTheMark) {
  // Draws the mark on a fresh canvas and reports whether one probe pixel on the first stroke and
  // one on the second were inked.
  auto inked = [](float progress) {
    Canvas canvas(40, 40);
    EXPECT_TRUE(canvas.Draw([&](ui::Painter& p) { p.DrawCheckMark({20, 20}, 20, kBlack, 2, progress); }));
    const Pixels px = canvas.Read();
    return std::make_pair(px.at(14, 22) != argb(kWhite), px.at(27, 15) != argb(kWhite));
  };
  EXPECT_EQ(inked(0.3f), std::make_pair(true, false));  // first stroke only
  // Progress above 1 counts as a complete mark.
  EXPECT_EQ(inked(2.0f), std::make_pair(true, true));
}

}  // namespace
