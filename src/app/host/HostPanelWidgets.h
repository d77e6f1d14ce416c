// The host panel's own widgets: the state dot, the header's name-and-count
// row, the scrolling list of connected people and its rows.
//
// UI thread only, like every widget.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/kit/Box.h"
#include "ui/draw/Geometry.h"
#include "ui/scroll/ScrollView.h"

namespace kelvaron {

class ActionButton;
class TextView;

// A 10 by 10 dot: a faint disc of radius 5 under a full one of radius 3.
class PanelDot : public ui::Widget {
 public:
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;

  bool watching = false;  // info colour; otherwise the accent
};

// The name (cut to the row) and, when shown, the count 6 DIP after it.
class WhoRow : public ui::Widget {
 public:
  WhoRow();
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;

  TextView* nameText = nullptr;
  TextView* countText = nullptr;
};

// The people rows; with more rows than maxRows it shows maxRows and a half
// and scrolls.
class PeopleList : public ui::ScrollView {
 public:
  ~PeopleList() override;
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;

  int32_t maxRows = 5;
  bool scrolling = false;
};

class PersonRow : public Box {
 public:
  PersonRow();
  ~PersonRow() override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return selectable; }
  int Cursor() const override { return ui::kCursorHand; }
  void OnMouseUp(const ui::MouseEvent& e) override;

  std::function<void()> onClick;
  ActionButton* button = nullptr;
  int32_t id = 0;
  bool admitted = false;
  bool selectable = false;
  bool selected = false;
};

}  // namespace kelvaron
