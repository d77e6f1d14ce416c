// The segmented tab strip: text labels in a rounded track, a soft highlight
// that slides to the selected label, a fading hover highlight and keyboard
// selection. It only selects; the owner shows the matching page from
// onSelect, and calls Select(index, false) to reflect a restored state.
//
// Window thread only, like every widget.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/draw/Animation.h"
#include "ui/widget/Widget.h"

namespace ui {

constexpr float kTabsHeight = 36;
constexpr float kTabsMargin = 4;
constexpr float kTabsGap = 4;
constexpr float kTabPadding = 32;
constexpr float kTabHitSlack = 2;

class Tabs : public Widget {
 public:
  explicit Tabs(std::vector<std::wstring> tabLabels);

  // Nothing for an index outside the labels or the current one; with notify
  // the owner's onSelect is told.
  void Select(int index, bool notify);
  // The tab under a local x (with 2 DIPs of slack), or -1.
  int TabAt(float x) const;
  void SetHovered(int index);

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Layout(const LayoutContext& context) override;
  void Paint(Painter& painter) override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return true; }
  int Cursor() const override { return kCursorHand; }
  void OnMouseDown(const MouseEvent& e) override;
  void OnMouseMove(const MouseEvent& e) override;
  bool OnKeyDown(const KeyEvent& e) override;
  void OnStateChanged() override;
  bool IsAnimating() const override;

  std::function<void(int)> onSelect;
  std::vector<std::wstring> labels;
  std::vector<float> naturalWidths;
  std::vector<float> tabLeft;
  std::vector<float> tabWidth;
  int selected = 0;
  int hoveredTab = -1;
  int fadingTab = -1;
  bool stretch = false;
  Animation indicatorX;
  Animation indicatorWidth;
  Animation hoverIn;
  Animation hoverOut;
};

}  // namespace ui
