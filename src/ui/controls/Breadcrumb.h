// A path as a row of clickable segments separated by chevrons, root first and
// the current location last. When the row is too narrow the segments after
// the first fold, from the left, into one collapsed entry "…" whose menu lists
// them; the last segment always shows and is not clickable. Activating a
// segment reports its index to the owner, which navigates.
//
// Window thread only, like every widget.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/widget/Widget.h"

namespace ui {

struct BreadcrumbItem {
  int segment = -1;  // -1: the collapsed entry
  float x = 0;
  float width = 0;
};

constexpr float kBreadcrumbHeight = 28;
constexpr float kBreadcrumbPadding = 12;
constexpr float kBreadcrumbGap = 16;
extern const wchar_t kBreadcrumbEllipsis[];

class Breadcrumb : public Widget {
 public:
  Breadcrumb() = default;

  void SetSegments(std::vector<std::wstring> path);
  // Nothing for a missing or non-clickable item; the collapsed entry opens its
  // menu (only when attached).
  void Activate(int item, bool fromKeyboard);
  int ItemAt(float x) const;
  // The next clickable item from start in direction d, or start when none.
  int NextClickable(int start, int d) const;
  bool Clickable(int item) const;

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Layout(const LayoutContext& context) override;
  void Paint(Painter& painter) override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return segments.size() >= 2; }
  int Cursor() const override;
  void OnMouseMove(const MouseEvent& e) override;
  void OnMouseUp(const MouseEvent& e) override;
  bool OnKeyDown(const KeyEvent& e) override;
  void OnStateChanged() override;
  void OnFocusChanged(bool focused) override;

  std::function<void(int)> onNavigate;
  std::vector<std::wstring> segments;
  std::vector<float> segmentWidths;
  std::vector<BreadcrumbItem> items;
  std::vector<int> hiddenSegments;
  int hoverItem = -1;
  int focusItem = -1;
};

}  // namespace ui
