/*
 * Shows text rows of one fixed height, so a row's place, and the row under a point, follow from
 * its index, the row height and the scroll position. Mouse, wheel and key handlers change the
 * selection or the scroll animation and then ask for a repaint. The embedded bar holds the view
 * and content extents that MaxScroll and RowAt depend on, so UpdateBar must run after a change of
 * rows or size, before either is used.
 */
#include "ui/scroll/ListView.h"

#include <algorithm>
#include <cmath>

#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace ui {

ListView::ListView() { bar.owner = this; }

void ListView::SetItems(std::vector<std::wstring> texts) {
  items = std::move(texts);
  count = static_cast<int>(items.size());
  if (selected >= count) selected = -1;
  hoveredRow = -1;
  UpdateBar();
  if (scroll.to > MaxScroll()) scroll.Set(MaxScroll());
  Invalidate();
  StartAnimation();
}

void ListView::UpdateBar() {
  bar.contentSize = static_cast<float>(count) * kListRowHeight;
  bar.viewSize = Height() - 2 * kListInset;
  bar.track = {Width() - kScrollTrackWidth, kListInset, Width(), Height() - kListInset};
}

float ListView::MaxScroll() const { return std::max(0.0f, bar.contentSize - bar.viewSize); }

float ListView::RowAreaRight() const { return bar.Active() ? bar.track.left : Width() - kListInset; }

int ListView::RowAt(Point p) const {
  if (p.x < kListInset || p.x >= RowAreaRight()) return -1;
  if (p.y < kListInset || p.y >= Height() - kListInset) return -1;
  // At scroll 40, a point at y 10 gives (40 + 10 - 4) / 32 = 1.4, rounded down to row 1.
  const int row = static_cast<int>(std::floor((scroll.Value() + p.y - kListInset) / kListRowHeight));
  return row >= 0 && row < count ? row : -1;
}

void ListView::ScrollTo(float y, bool animated) {
  scrollMoveTo(scroll, y, MaxScroll(), animated);
  Invalidate();
  StartAnimation();
}

int ListView::VisibleWholeRows() const {
  return static_cast<int>(std::floor((Height() - 2 * kListInset) / kListRowHeight));
}

void ListView::MoveSelection(int delta) {
  if (count <= 0) return;
  int row = selected < 0 ? (delta <= 0 ? count - 1 : 0) : selected + delta;
  row = std::clamp(row, 0, count - 1);
  if (row != selected) {
    selected = row;
    Invalidate();
  }
  const float top = static_cast<float>(row) * kListRowHeight;
  const float view = Height() - 2 * kListInset;
  // Compares with the target, not the position shown, so key presses during the easing add up.
  // With a view of 256 and a target of 0, row 8 spans 256 to 288 and moves the target to 288 - 256
  // = 32.
  if (top < scroll.to) {
    ScrollTo(top, true);
  } else if (top + kListRowHeight > scroll.to + view) {
    ScrollTo(top + kListRowHeight - view, true);
  }
}

Size ListView::Measure(const LayoutContext& context, float availableWidth) {
  return {Widget::Measure(context, availableWidth).width,
          static_cast<float>(visibleRows) * kListRowHeight + 2 * kListInset};
}

void ListView::Layout(const LayoutContext&) {
  UpdateBar();
  const float max = MaxScroll();
  // Fewer rows or a taller view can leave the position past the end; it jumps back without easing.
  if (scroll.to > max || scroll.Value() > max) scroll.Set(max);
}

void ListView::Paint(Painter& p) {
  theme::current();
  const float right = RowAreaRight();
  const float h = Height();
  p.PushClip({kListInset, kListInset, Width() - kListInset, h - kListInset});
  const float ty = p.translation().y;
  const float s = p.scale();
  // Rounds the offset to whole device pixels: at scale 1.5 with no translation, 10.5 becomes 16 /
  // 1.5 = 10.67.
  const float e = std::round((ty + scroll.Value()) * s) / s - ty;
  // Rows cut by an edge count too: with e at 40 and a height of 264, rows 1 to 9 are drawn.
  const int first = std::max(0, static_cast<int>(std::floor(e / kListRowHeight)));
  const int last = std::min(count - 1, static_cast<int>(std::floor((h - 2 * kListInset + e) / kListRowHeight)));
  const Color text = Host::Reachable(this) ? theme::palette.text : theme::tones.textDisabled;
  for (int i = first; i <= last; ++i) {
    const float y = static_cast<float>(i) * kListRowHeight + kListInset - e;
    if (i == selected) p.FillRoundRect({6, y + 1, right - 2, y + 31}, 6, theme::tones.pressedFill);
    p.DrawText(items[static_cast<size_t>(i)], TextStyle::Body, {16, y, right - 12, y + kListRowHeight}, text, 0, 1);
  }
  p.PopClip();
  // Drawn after the clip is popped, because the thumb reaches past the clip's right inset.
  bar.Paint(p, scroll.Value());
}

void ListView::OnMouseDown(const MouseEvent& e) {
  const float pos = scroll.Value();
  if (bar.StartDrag({e.x, e.y}, pos)) {
    Invalidate();
    return;
  }
  if (const int direction = bar.PageDirection({e.x, e.y}, pos)) {
    // One row less than fits, so a row of the old page stays in view, but at least one row in a
    // very short list.
    const float page = static_cast<float>(std::max(1, VisibleWholeRows() - 1)) * kListRowHeight;
    ScrollTo(scroll.to + static_cast<float>(direction) * page, true);
    return;
  }
  const int row = RowAt({e.x, e.y});
  if (row >= 0 && row != selected) {
    selected = row;
    Invalidate();
  }
}

void ListView::OnMouseMove(const MouseEvent& e) {
  if (bar.dragging) {
    scroll.Set(std::clamp(bar.DragTo(e.y), 0.0f, MaxScroll()));
    Invalidate();
    StartAnimation();
    return;
  }
  if (bar.TrackHover({e.x, e.y})) Invalidate();
  const int row = RowAt({e.x, e.y});
  if (row != hoveredRow) {
    hoveredRow = row;
    Invalidate();
  }
  if (row >= 0 && row != selected) {
    selected = row;
    Invalidate();
  }
}

void ListView::OnMouseUp(const MouseEvent& e) {
  // A release that ends a thumb drag must not activate the row under the pointer.
  if (bar.EndDrag()) {
    Invalidate();
    return;
  }
  const int row = RowAt({e.x, e.y});
  if (row >= 0 && onActivate) onActivate(row);
}

bool ListView::OnWheel(float notches, Point) {
  if (!scrollByWheel(scroll, notches, kListRowHeight, MaxScroll())) return false;
  Invalidate();
  StartAnimation();
  return true;
}

bool ListView::OnKeyDown(const KeyEvent& e) {
  const int page = std::max(1, VisibleWholeRows() - 1);
  switch (e.vk) {
    case VK_RETURN:
      if (selected < 0) return false;
      if (onActivate) onActivate(selected);
      return true;
    case VK_PRIOR: MoveSelection(-page); return true;
    case VK_NEXT: MoveSelection(page); return true;
    case VK_END: MoveSelection(count); return true;
    case VK_HOME: MoveSelection(-count); return true;
    case VK_UP: MoveSelection(-1); return true;
    case VK_DOWN: MoveSelection(1); return true;
    default: return false;
  }
}

void ListView::OnStateChanged() {
  if (!hovered) {
    hoveredRow = -1;
    if (bar.hovered) {
      bar.hovered = false;
      bar.UpdateFade();
    }
  }
  Invalidate();
}

void ListView::OnAnimationFrame() {
  // Rows slide under a resting pointer, so the host replays its last mouse position on each frame.
  if (Host* h = FindHost()) h->RefreshHover();
}

bool ListView::IsAnimating() const { return scroll.Running(); }

}  // namespace ui
