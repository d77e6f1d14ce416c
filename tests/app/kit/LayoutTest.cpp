// Boxes, pages and spacers laid out at 96 and 144 DPI without a window.
#include <cmath>

#include "app/kit/Box.h"

namespace {

using kelvaron::Box;

// A child of a fixed size (its width capped by what it is offered).
class Fixed : public ui::Widget {
 public:
  Fixed(float w, float h) : w_(w), h_(h) {}
  ui::Size Measure(const ui::LayoutContext&, float available) override { return {std::min(w_, available), h_}; }

 private:
  float w_, h_;
};

// The parent owns the child; the returned pointer is valid as long as the parent keeps it. A
// weight of 0 means the child keeps its measured size.
ui::Widget* add(ui::Widget* parent, float w, float h, float weight = 0) {
  ui::Widget* c = parent->Add(std::make_unique<Fixed>(w, h));
  c->flex = weight;
  return c;
}

// Bounds go in before Layout, which divides them among the children. The null stands in for what
// only a window could supply, and the fixed children do not use it.
void lay_out(Box& box, float width, float height, float scale = 1) {
  const ui::LayoutContext c{nullptr, scale};
  box.bounds = {0, 0, width, height};
  box.Layout(c);
}

// Takes four edges, not a position and a size.
void expect_bounds(const ui::Widget* w, float l, float t, float r, float b) {
  EXPECT_FLOAT_EQ(w->bounds.left, l);
  EXPECT_FLOAT_EQ(w->bounds.top, t);
  EXPECT_FLOAT_EQ(w->bounds.right, r);
  EXPECT_FLOAT_EQ(w->bounds.bottom, b);
}

TEST(KitLayout, RowGivesTheWeightedChildWhatTheOthersLeaveAndHiddenChildrenNothing) {
  Box row(Box::Horizontal, 8, Box::Start);
  row.padding = {10, 4, 6, 4};
  ui::Widget* a = add(&row, 50, 20);
  ui::Widget* hidden = add(&row, 40, 20);
  hidden->visible = false;
  ui::Widget* b = add(&row, 30, 10);
  ui::Widget* w = add(&row, 500, 16, 1);
  // The hidden child costs neither its width nor a gap, so b starts at 10 + 50 + 8 = 68. The
  // weighted child's own wish of 500 is ignored.
  lay_out(row, 216, 40);
  expect_bounds(a, 10, 4, 60, 24);
  expect_bounds(hidden, 0, 0, 0, 0);
  expect_bounds(b, 68, 4, 98, 14);
  expect_bounds(w, 106, 4, 210, 20);  // 200 - 80 - 16 = 104
  row.align = Box::Center;
  // The padding leaves 32 of the height, so b sits (32 - 10) / 2 = 11 below the top padding, at
  // 15.
  lay_out(row, 216, 40);
  expect_bounds(b, 68, 15, 98, 25);
  row.align = Box::Stretch;
  lay_out(row, 216, 40);
  expect_bounds(b, 68, 4, 98, 36);
}

TEST(KitLayout, FixedChildrenPastTheWidthGetWhatRemainsAndWeightedOnesNothing) {
  Box row(Box::Horizontal, 10, Box::Start);
  ui::Widget* a = add(&row, 150, 10);
  ui::Widget* b = add(&row, 100, 10);
  ui::Widget* w = add(&row, 100, 10, 1);
  // The weighted child keeps its gap even though it ends up with no width, which is why two gaps
  // are subtracted.
  lay_out(row, 200, 10);
  EXPECT_FLOAT_EQ(a->Width(), 150);
  EXPECT_FLOAT_EQ(b->Width(), 30);  // 200 - 150 - 2 gaps
  EXPECT_FLOAT_EQ(w->Width(), 0);
  Box narrow(Box::Horizontal, 10, Box::Start);
  add(&narrow, 50, 10);
  add(&narrow, 50, 10);
  ui::Widget* last = add(&narrow, 50, 10);
  // Two gaps of 10 already exceed the width of 15, so what remains is negative and must be
  // clamped.
  lay_out(narrow, 15, 10);
  EXPECT_FLOAT_EQ(last->Width(), 0) << "never negative";
}

TEST(KitLayout, ColumnShareSpareHeightByWeight) {
  Box column(Box::Vertical, 5, Box::Stretch);
  ui::Widget* a = add(&column, 40, 20, 1);
  ui::Widget* b = add(&column, 40, 10);
  ui::Widget* c = add(&column, 40, 20, 2);
  lay_out(column, 100, 90);  // 50 measured + 10 of gaps: 30 spare
  // Weighted children keep their measured height and add a share of the spare 30: a gets 20 + 10,
  // c gets 20 + 20.
  expect_bounds(a, 0, 0, 100, 30);
  expect_bounds(b, 0, 35, 100, 45);
  expect_bounds(c, 0, 50, 100, 90);
  column.align = Box::End;
  // Alignment acts across the column only: b moves to the right edge at its measured width of 40,
  // and its vertical place is unchanged.
  lay_out(column, 100, 90);
  expect_bounds(b, 60, 35, 100, 45);
}

TEST(KitLayout, MeasureShrinksToTheChildrenUnlessStretchedWeightedOrCapped) {
  const ui::LayoutContext c{nullptr, 1};
  Box column(Box::Vertical, 4, Box::Start);
  column.padding = {3, 2, 5, 2};
  add(&column, 60, 10);
  add(&column, 80, 10);
  // The widest child plus the side padding, 80 + 3 + 5; the height below is 10 + 4 + 10 plus 2 +
  // 2.
  EXPECT_FLOAT_EQ(column.Measure(c, 300).width, 88);
  EXPECT_FLOAT_EQ(column.Measure(c, 300).height, 28);
  column.align = Box::Stretch;
  EXPECT_FLOAT_EQ(column.Measure(c, 300).width, 300);
  // The cap wins over stretching.
  column.maxWidth = 120;
  EXPECT_FLOAT_EQ(column.Measure(c, 300).width, 120);
  Box row(Box::Horizontal, 6, Box::Center);
  add(&row, 40, 12);
  add(&row, 30, 18);
  // Widths and the gap add up along the row, 40 + 6 + 30, while the height is that of the tallest
  // child.
  EXPECT_FLOAT_EQ(row.Measure(c, 300).width, 76);
  EXPECT_FLOAT_EQ(row.Measure(c, 300).height, 18);
  // One weighted child is enough to make the row claim the whole width on offer.
  add(&row, 10, 5, 1);
  EXPECT_FLOAT_EQ(row.Measure(c, 300).width, 300);
  Box empty(Box::Horizontal, 6, Box::Center);
  empty.minHeight = 28;
  EXPECT_FLOAT_EQ(empty.Measure(c, 300).height, 28);
  EXPECT_FLOAT_EQ(empty.Measure(c, 300).width, 0);
}

// At 144 DPI (1.5 pixels per DIP) every edge lands on a whole device pixel,
// however the gaps, paddings and weights fall.
TEST(KitLayout, ChildrenLandOnWholeDevicePixels) {
  Box row(Box::Horizontal, 7, Box::Center);
  row.padding = {5.3f, 3, 4, 3};
  for (float w : {33.3f, 21.7f}) add(&row, w, 11.1f);
  add(&row, 10, 9.9f, 1);
  add(&row, 10, 13, 2);
  // A nested box starts from an offset its parent has already snapped, so its children are checked
  // as well.
  Box* column = row.Add(std::make_unique<Box>(Box::Vertical, 3.3f, Box::Center));
  add(column, 17.1f, 7.7f);
  add(column, 12.5f, 5.5f, 1);
  // The box itself does not end on a pixel: 301.7 * 1.5 = 452.55. Only the children's edges have
  // to.
  lay_out(row, 301.7f, 47.3f, 1.5f);
  std::vector<const ui::Widget*> all;
  for (const auto& c : row.children) all.push_back(c.get());
  for (const auto& c : column->children) all.push_back(c.get());
  for (const ui::Widget* w : all) {
    for (float edge : {w->bounds.left, w->bounds.top, w->bounds.right, w->bounds.bottom}) {
      // Snapped edges such as 7 / 1.5 are not exact in float, so the scaled edge is compared with
      // a tolerance of a few units in the last place.
      EXPECT_FLOAT_EQ(edge * 1.5f, std::round(edge * 1.5f)) << edge;
    }
  }
}

TEST(KitLayout, PageStackShowsTheSelectedPageOnly) {
  const ui::LayoutContext c{nullptr, 1};
  kelvaron::PageStack stack;
  auto page = [](float h) { return std::make_unique<Fixed>(100, h); };
  // Adding returns the page's index, and the first page added becomes the visible one.
  EXPECT_EQ(stack.add(page(40)), 0);
  EXPECT_EQ(stack.add(page(60)), 1);
  EXPECT_TRUE(stack.children[0]->visible);
  EXPECT_FALSE(stack.children[1]->visible);
  // Only the selected page counts: 40, not the taller page's 60.
  EXPECT_FLOAT_EQ(stack.Measure(c, 300).height, 40);
  // With two pages, 2 is one past the end; both this and -1 must leave the selection as it was.
  stack.select(2);
  stack.select(-1);
  EXPECT_EQ(stack.selected, 0);
  stack.select(1);
  EXPECT_FALSE(stack.children[0]->visible);
  EXPECT_TRUE(stack.children[1]->visible);
  EXPECT_FLOAT_EQ(stack.Measure(c, 300).height, 60);
  stack.bounds = {0, 0, 300, 60};
  stack.Layout(c);
  // The page that is not selected gets empty bounds.
  expect_bounds(stack.children[0].get(), 0, 0, 0, 0);
  expect_bounds(stack.children[1].get(), 0, 0, 300, 60);
  kelvaron::Spacer* s = kelvaron::addSpacer(&stack, 20, 7);
  // A spacer gives way like other children: 20 wanted, 12 offered, 12 taken.
  EXPECT_FLOAT_EQ(s->Measure(c, 12).width, 12);
  EXPECT_FLOAT_EQ(s->Measure(c, 12).height, 7);
}

}  // namespace
