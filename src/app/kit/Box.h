// The passive containers every window builds its content from: the layout
// box that stacks its children in a row or a column (with padding, gap,
// cross-axis alignment and weights), its card variants, the page switcher,
// the fixed gap and the hairline.
//
// UI thread only. Lengths in DIPs; children land on whole device pixels.
#pragma once

#include <memory>
#include <vector>

#include "ui/widget/Widget.h"

namespace kelvaron {

class Box : public ui::Widget {
 public:
  enum Axis : int { Horizontal = 0, Vertical = 1 };
  enum Align : int { Start = 0, Center = 1, End = 2, Stretch = 3 };

  struct Padding {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
  };

  // One visible child as measured for a content width.
  struct Item {
    ui::Widget* child = nullptr;
    float width = 0;
    float height = 0;
  };
  struct Measured {
    std::vector<Item> items;
    float main = 0;   // total along the axis, gaps included
    float cross = 0;  // largest extent across it
  };

  Box(int boxAxis, float boxGap, int boxAlign) : axis(boxAxis), gap(boxGap), align(boxAlign) {}
  ~Box() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;

  // Sets the padding, lays the window out again and repaints it.
  void setPadding(float left, float top, float right, float bottom);
  // The visible children measured for a content width W (hidden ones take
  // neither room nor gap; a row gives weighted children what the fixed ones
  // leave, in proportion to their weights).
  Measured measureChildren(const ui::LayoutContext& context, float contentWidth);

  Padding padding;
  int axis;
  float gap;
  int align;
  float minHeight = 0;

 private:
  void placeChild(const ui::LayoutContext& context, ui::Widget* child, float x, float y, float w, float h);
};

// A new box appended to the parent.
Box* makeBox(ui::Widget* parent, int axis, float gap, int align);

// A card: a column with padding, filled with the surface colour and outlined.
class Panel : public Box {
 public:
  Panel(float horizontalPadding, float verticalPadding, float panelGap);
  void Paint(ui::Painter& painter) override;
};

// The large gradient card at the top of the remote page, with an accent glow
// in its upper right corner.
class HeroPanel : public Box {
 public:
  HeroPanel();
  void Paint(ui::Painter& painter) override;
};

// Pages of which exactly the selected one is shown.
class PageStack : public ui::Widget {
 public:
  ~PageStack() override;
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;

  // Appends the page, visible exactly when its index is the selected one;
  // returns its index.
  int add(std::unique_ptr<ui::Widget> page);
  // Nothing for an index out of range; otherwise shows that page only.
  void select(int index);

  int selected = 0;
};

class Spacer : public ui::Widget {
 public:
  ~Spacer() override;
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;

  float width = 0;
  float height = 0;
};

Spacer* addSpacer(ui::Widget* parent, float width, float height);

// One device pixel of the border colour along the top.
class Divider : public ui::Widget {
 public:
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
};

}  // namespace kelvaron
