/*
 * Lays its one child out at its natural height and scrolls by shifting it through ContentOffset,
 * so a scroll step needs a repaint but no layout. Layout records the content height that limits
 * the scroll and hands the bar its extents. Input handlers then put a new target or position on
 * the scroll animation.
 */
#include "ui/scroll/ScrollView.h"

#include <algorithm>
#include <cmath>

#include "ui/widget/Host.h"

namespace ui {

ScrollView::ScrollView() { bar.owner = this; }

Widget* ScrollView::SetContent(std::unique_ptr<Widget> widget) {
  ClearChildren();
  Widget* raw = AddChild(std::move(widget));
  content = raw;
  return raw;
}

float ScrollView::MaxScroll() const { return std::max(0.0f, contentHeight - Height()); }

void ScrollView::ScrollTo(float y, bool animated) {
  scrollMoveTo(scroll, y, MaxScroll(), animated);
  Invalidate();
  StartAnimation();
}

Size ScrollView::Measure(const LayoutContext&, float availableWidth) {
  return {availableWidth, kScrollViewDefaultHeight};
}

void ScrollView::Layout(const LayoutContext& context) {
  contentHeight = 0;
  if (content && content->visible) {
    // Rounded up so a fraction of a DIP at the end can still be scrolled to: 300.2 becomes 301.
    const float h = std::ceil(content->Measure(context, Width()).height);
    content->bounds = {0, 0, Width(), h};
    contentHeight = h;
    content->Layout(context);
  }
  bar.track = {Width() - kScrollTrackWidth, 0, Width(), Height()};
  bar.viewSize = Height();
  bar.contentSize = contentHeight;
  const float max = MaxScroll();
  // Content that shrank or was hidden may end before the current position, which then jumps back
  // without easing.
  if (scroll.to > max || scroll.Value() > max) scroll.Set(max);
}

void ScrollView::PaintOver(Painter& painter) { bar.Paint(painter, scroll.Value()); }

Point ScrollView::ContentOffset() const {
  const Host* h = FindHost();
  const float s = h ? h->scale : 1.0f;
  // Rounds to whole device pixels: at scale 1.25, position 10.3 gives 13 / 1.25, so the offset is
  // -10.4.
  return {0, -std::round(scroll.Value() * s) / s};
}

void ScrollView::InvalidateTrack() { InvalidateRect(bar.track); }

void ScrollView::OnMouseDown(const MouseEvent& e) {
  const float pos = scroll.Value();
  if (bar.StartDrag({e.x, e.y}, pos)) {
    InvalidateTrack();
    return;
  }
  if (const int direction = bar.PageDirection({e.x, e.y}, pos)) {
    ScrollTo(scroll.to + static_cast<float>(direction) * kPageFraction * Height(), true);
  }
}

void ScrollView::OnMouseMove(const MouseEvent& e) {
  if (bar.dragging) {
    scroll.Set(std::clamp(bar.DragTo(e.y), 0.0f, MaxScroll()));
    Invalidate();
    StartAnimation();
    return;
  }
  if (bar.TrackHover({e.x, e.y})) InvalidateTrack();
}

void ScrollView::OnMouseUp(const MouseEvent&) {
  if (bar.EndDrag()) InvalidateTrack();
}

bool ScrollView::OnWheel(float notches, Point) {
  if (!scrollByWheel(scroll, notches, kWheelLineDips, MaxScroll())) return false;
  Invalidate();
  StartAnimation();
  return true;
}

bool ScrollView::OnKeyDown(const KeyEvent& e) {
  const float page = kPageFraction * Height();
  switch (e.vk) {
    // Keys step from the target, so repeated presses add up; a key pressed at the limit still
    // counts as handled.
    case VK_PRIOR: ScrollTo(scroll.to - page, true); return true;
    case VK_NEXT: ScrollTo(scroll.to + page, true); return true;
    case VK_END: ScrollTo(MaxScroll(), true); return true;
    case VK_HOME: ScrollTo(0, true); return true;
    case VK_UP: ScrollTo(scroll.to - kArrowStepDips, true); return true;
    case VK_DOWN: ScrollTo(scroll.to + kArrowStepDips, true); return true;
    default: return false;
  }
}

void ScrollView::OnStateChanged() {
  if (!hovered && bar.hovered) {
    bar.hovered = false;
    bar.UpdateFade();
    InvalidateTrack();
  }
}

void ScrollView::OnAnimationFrame() {
  if (Host* h = FindHost()) h->RefreshHover();
}

bool ScrollView::IsAnimating() const { return scroll.Running(); }

void ScrollView::RevealRect(const Rect& r) {
  const Rect v = AbsoluteRect();
  // The differences are added to the position shown, not the target. With the view at 100 to 300,
  // a rectangle at 320 to 350 scrolls 50 further; one taller than the view gets its top aligned
  // instead.
  const float p = scroll.Value();
  float next = p;
  if (r.Height() > Height() || r.top < v.top) {
    next = p - (v.top - r.top);
  } else if (r.bottom > v.bottom) {
    next = p + (r.bottom - v.bottom);
  } else {
    return;
  }
  if (next != p) ScrollTo(next, true);
}

}  // namespace ui
