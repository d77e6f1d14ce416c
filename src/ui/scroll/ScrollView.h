// The standard vertical scroller: one content child laid out at the view's
// width and its natural height, moved by an animated offset through wheel,
// keys, thumb drag and track clicks, with the bar overlaying the content's
// right edge. Pages and scroll boxes derive from it.
//
// Window thread only, like every widget.
#pragma once

#include <memory>

#include "ui/draw/Animation.h"
#include "ui/scroll/ScrollBar.h"
#include "ui/widget/Widget.h"

namespace ui {

constexpr float kScrollViewDefaultHeight = 192;
constexpr float kWheelLineDips = 20;
constexpr float kArrowStepDips = 40;
constexpr float kPageFraction = 0.9f;

class ScrollView : public Widget {
 public:
  ScrollView();

  // Destroys the current children and takes the new content; returns it.
  Widget* SetContent(std::unique_ptr<Widget> widget);
  template <typename T>
  T* SetContent(std::unique_ptr<T> widget) {
    T* raw = widget.get();
    SetContent(std::unique_ptr<Widget>(std::move(widget)));
    return raw;
  }
  // Clamped to [0, MaxScroll()]; animated or at once.
  void ScrollTo(float y, bool animated);
  float MaxScroll() const;
  // The scroll target and the position shown now.
  float Target() const { return scroll.to; }
  float Position() const { return scroll.Value(); }

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Layout(const LayoutContext& context) override;
  void PaintOver(Painter& painter) override;
  bool ClipsChildren() const override { return true; }
  Point ContentOffset() const override;
  bool WantsMouse() const override { return true; }
  void OnMouseDown(const MouseEvent& e) override;
  void OnMouseMove(const MouseEvent& e) override;
  void OnMouseUp(const MouseEvent& e) override;
  bool OnWheel(float notches, Point local) override;
  bool OnKeyDown(const KeyEvent& e) override;
  void OnStateChanged() override;
  void OnAnimationFrame() override;
  bool IsAnimating() const override;
  void RevealRect(const Rect& windowRect) override;

  Widget* content = nullptr;
  float contentHeight = 0;
  Animation scroll;
  ScrollBar bar;

 private:
  void InvalidateTrack();
};

}  // namespace ui
