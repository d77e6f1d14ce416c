// The scrolling list of one-line text rows inside the combo box's drop-down.
// Rows are 32 DIPs high; the row under the pointer becomes the selected row,
// a click or Enter activates it, the arrow, page, Home and End keys move the
// selection and scroll it into view, and an embedded scroll bar scrolls the
// rows by wheel, thumb drag and track clicks. No frame or background of its
// own: the popup around it draws them. Only the rows in view are drawn.
//
// Window thread only, like every widget.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/draw/Animation.h"
#include "ui/scroll/ScrollBar.h"
#include "ui/widget/Widget.h"

namespace ui {

constexpr float kListRowHeight = 32;
constexpr float kListInset = 4;
constexpr int kListDefaultRows = 8;

class ListView : public Widget {
 public:
  ListView();

  // Replaces the rows; a selection past the end is cleared, the hover too.
  void SetItems(std::vector<std::wstring> texts);
  // Track, content and view extents of the bar from the size and the rows.
  void UpdateBar();
  // The row at a local point, or -1 (insets, the bar, past the last row).
  int RowAt(Point local) const;
  void ScrollTo(float y, bool animated);
  float MaxScroll() const;
  // Moves the selection by delta rows (clamped) and scrolls it into view.
  void MoveSelection(int delta);
  // Rows that fit whole in the list.
  int VisibleWholeRows() const;

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Layout(const LayoutContext& context) override;
  void Paint(Painter& painter) override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return false; }
  void OnMouseDown(const MouseEvent& e) override;
  void OnMouseMove(const MouseEvent& e) override;
  void OnMouseUp(const MouseEvent& e) override;
  bool OnWheel(float notches, Point local) override;
  bool OnKeyDown(const KeyEvent& e) override;
  void OnStateChanged() override;
  void OnAnimationFrame() override;
  bool IsAnimating() const override;

  std::function<void(int)> onActivate;
  std::vector<std::wstring> items;
  int count = 0;
  int selected = -1;
  int hoveredRow = -1;
  int visibleRows = kListDefaultRows;
  Animation scroll;  // position in DIPs; `to` is the target
  ScrollBar bar;

 private:
  float RowAreaRight() const;
};

}  // namespace ui
