/*
 * Checks how a column container spreads cards over equally wide columns and how high it reports
 * itself. The Grid helper builds cards of given heights, and its Layout sets a width and places
 * them at once, so the tests need no window. They cover pixel rounding, the choice of the column
 * for the next card, widths that allow no sensible column count, and hidden or absent cards.
 */
#include <cmath>

#include "support/UiWindowTest.h"
#include "ui/widget/Columns.h"

namespace {

using kvtest::ProbeWidget;

struct Grid {
  ui::Columns columns{176, 10};
  // Borrowed pointers in the order of the heights; the container owns the cards.
  std::vector<ProbeWidget*> cards;
  explicit Grid(std::vector<float> heights, float minWidth = 176, float gap = 10) {
    columns.minColumnWidth = minWidth;
    columns.gap = gap;
    for (size_t i = 0; i < heights.size(); ++i) {
      ProbeWidget* c = columns.Add(std::make_unique<ProbeWidget>("card" + std::to_string(i), nullptr));
      c->measuredHeight = heights[i];
      cards.push_back(c);
    }
  }
  void Layout(float width, float scale) {
    // Only the width matters here; the height is left at 0 and the column heights follow from the
    // cards.
    columns.bounds = {0, 0, width, 0};
    columns.Layout(ui::LayoutContext{nullptr, scale});
  }
};

// Three columns need 3 x 176 + 2 x 10 = 548, a fourth would need 734. Left edges are rounded to
// whole pixels: 203.333 becomes 203 at scale 1 and stays at pixel 305 at scale 1.5.
TEST(Columns, ThreeColumnsOfSixHundred) {
  for (float scale : {1.0f, 1.5f}) {
    SCOPED_TRACE(scale);
    Grid g({40, 40, 40});
    g.Layout(600, scale);
    const float w = (600 - 20) / 3.0f;
    EXPECT_NEAR(g.cards[0]->bounds.Width(), w, 1 / scale);
    EXPECT_EQ(g.cards[1]->bounds.left, std::round(203.333f * scale) / scale);
    EXPECT_EQ(g.cards[2]->bounds.left, std::round(406.667f * scale) / scale);
    EXPECT_EQ(g.cards[2]->bounds.top, 0.0f);
  }
}

// Two columns of 195. The third card goes below the 50 high one, at 50 + 10 = 60, and ends at 140,
// the height of the taller column without a trailing gap.
TEST(Columns, ShortestColumnTakesTheNextCard) {
  Grid g({100, 50, 80});
  g.Layout(400, 1);
  EXPECT_EQ(g.cards[0]->bounds.left, 0.0f);
  EXPECT_EQ(g.cards[1]->bounds.left, 205.0f);
  EXPECT_EQ(g.cards[2]->bounds.left, 205.0f);
  EXPECT_EQ(g.cards[2]->bounds.top, 60.0f);
  EXPECT_EQ(g.columns.Measure(ui::LayoutContext{nullptr, 1}, 400).height, 140.0f);
  // Within half a DIP the leftmost column wins.
  Grid close({100, 99.7f, 20});
  close.Layout(400, 1);
  EXPECT_EQ(close.cards[2]->bounds.left, 0.0f);
}

TEST(Columns, DegenerateWidthsGiveOneColumn) {
  struct Case {
    float width, minWidth, gap;
    float expectWidth;
  };
  // Here the minimum width plus the gap is zero or negative, or the width is too small or not
  // finite, so no column count can be divided out.
  for (const Case& c : {Case{150, 176, 10, 150}, Case{600, 0, 0, 600}, Case{600, -20, 10, 600},
                        Case{600, 10, -10, 600}, Case{INFINITY, 176, 10, 0}, Case{NAN, 176, 10, 0}}) {
    SCOPED_TRACE(c.width);
    SCOPED_TRACE(c.minWidth);
    Grid g({30, 40}, c.minWidth, c.gap);
    g.Layout(c.width, 1);
    EXPECT_EQ(g.cards[0]->bounds.left, 0.0f);
    EXPECT_EQ(g.cards[1]->bounds.left, 0.0f);  // one column: stacked
    if (std::isfinite(c.width)) {
      EXPECT_EQ(g.cards[0]->bounds.Width(), c.expectWidth);
    }
    EXPECT_TRUE(std::isfinite(g.columns.Measure(ui::LayoutContext{nullptr, 1}, c.width).height));
  }
}

TEST(Columns, HiddenChildrenGetNoPlace) {
  Grid g({100, 50, 80});
  g.cards[0]->visible = false;
  g.Layout(400, 1);
  EXPECT_EQ(g.cards[0]->bounds.right, 0.0f);
  EXPECT_EQ(g.cards[1]->bounds.left, 0.0f);
  // The hidden first card takes up no column, so the third finds the right one still empty.
  EXPECT_EQ(g.cards[2]->bounds.left, 205.0f);
  Grid none({});
  EXPECT_EQ(none.columns.Measure(ui::LayoutContext{nullptr, 1}, 400).height, 0.0f);
}

}  // namespace
