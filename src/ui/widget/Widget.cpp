/*
 * Supplies the default behaviour and the tree mechanics that widgets inherit: events are ignored
 * or reported as unhandled, and geometry is worked out by walking the parent links. Requests for
 * repaint, focus, timers or animation first climb to the root to find the Host, and do nothing
 * when there is none. Changes to the tree or to visibility go through TreeChanged, which dirties
 * the whole layout, while Invalidate and InvalidateRect ask only for a clipped rectangle. Absolute
 * positions add up each ancestor's bounds and ContentOffset, and HitTest subtracts the same
 * amounts on its way down.
 */
#include "ui/widget/Widget.h"

#include <algorithm>
#include <cmath>

#include "ui/widget/Host.h"

namespace ui {

Widget::Widget() = default;

Widget::~Widget() {
  // Children first, first to last, while the parent links still lead to the
  // Host; then the Host forgets this widget.
  for (std::unique_ptr<Widget>& child : children) child.reset();
  children.clear();
  // The derived part is already destroyed here, so a virtual call made through this pointer
  // reaches the base version.
  if (Host* h = FindHost()) h->OnWidgetDestroyed(this);
}

Size Widget::Measure(const LayoutContext&, float availableWidth) {
  float w = availableWidth;
  // A maxWidth of 0 or less means no limit. With maxWidth 300, an offer of 500 gives 300 and an
  // offer of 200 stays 200.
  if (maxWidth > 0 && maxWidth < availableWidth) w = maxWidth;
  return {w, 0};
}

void Widget::Layout(const LayoutContext&) {}
void Widget::Paint(Painter&) {}
void Widget::PaintOver(Painter&) {}
bool Widget::ClipsChildren() const { return false; }
Point Widget::ContentOffset() const { return {0, 0}; }
float Widget::InvalidateMargin() const { return kDefaultInvalidateMargin; }

Widget* Widget::HitTest(Point p) {
  if (!visible) return nullptr;
  // The right and bottom edges are outside, so two adjoining widgets never both claim a shared
  // edge. A child that sticks out of these bounds cannot be hit there.
  if (p.x < 0 || p.x >= Width() || p.y < 0 || p.y >= Height()) return nullptr;
  const Point offset = ContentOffset();
  p.x -= offset.x;
  p.y -= offset.y;
  // Later children are asked first, so they win where siblings overlap. With a content offset of y
  // = -100, a point at 20 becomes 120, and a child whose top is 110 receives 10.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    Widget* child = it->get();
    if (Widget* hit = child->HitTest({p.x - child->bounds.left, p.y - child->bounds.top})) return hit;
  }
  return this;
}

bool Widget::WantsMouse() const { return false; }
bool Widget::IsFocusable() const { return false; }
int Widget::Cursor() const { return kCursorArrow; }
void Widget::OnMouseDown(const MouseEvent&) {}
void Widget::OnMouseMove(const MouseEvent&) {}
void Widget::OnMouseUp(const MouseEvent&) {}
void Widget::OnCaptureLost() {}
bool Widget::OnWheel(float, Point) { return false; }
bool Widget::OnKeyDown(const KeyEvent&) { return false; }
bool Widget::OnKeyUp(const KeyEvent&) { return false; }
bool Widget::OnChar(wchar_t) { return false; }
void Widget::OnStateChanged() { Invalidate(); }
void Widget::OnFocusChanged(bool) {}
void Widget::OnTimer() {}
void Widget::OnAnimationFrame() {}
bool Widget::IsAnimating() const { return false; }
unsigned Widget::AnimationInterval() const { return kDefaultAnimationInterval; }
void Widget::RevealRect(const Rect&) {}
bool Widget::WantsIme() const { return false; }
bool Widget::OnImeMessage(UINT, WPARAM, LPARAM, LRESULT&) { return false; }
bool Widget::OnContextMenu(const ContextMenuEvent&) { return false; }

Point Widget::ContextMenuAnchor() const {
  const Rect r = VisibleRect();
  return {r.left, r.bottom};
}

const Widget* Widget::Root() const {
  const Widget* w = this;
  while (w->parent) w = w->parent;
  return w;
}

Widget* Widget::Root() {
  Widget* w = this;
  while (w->parent) w = w->parent;
  return w;
}

Host* Widget::FindHost() const { return Root()->host; }

bool Widget::Contains(const Widget* other) const {
  for (const Widget* w = other; w; w = w->parent) {
    if (w == this) return true;
  }
  return false;
}

void Widget::TreeChanged() {
  Host* h = FindHost();
  if (!h) return;
  // During teardown the layout is still marked, but no repaint is asked for.
  h->layoutDirty = true;
  if (!h->tearingDown) h->Repaint();
}

Widget* Widget::AddChild(std::unique_ptr<Widget> child) {
  Widget* raw = child.get();
  if (!raw) return nullptr;
  raw->parent = this;
  children.push_back(std::move(child));
  TreeChanged();
  return raw;
}

void Widget::ClearChildren() {
  // The list is emptied before the children die, so code reached from their destructors finds no
  // half-destroyed entries here. Their parent links stay set, so each one can still reach the
  // Host.
  std::vector<std::unique_ptr<Widget>> old = std::move(children);
  children.clear();
  for (std::unique_ptr<Widget>& child : old) child.reset();
  TreeChanged();
}

Rect Widget::AbsoluteRect() const {
  float x = bounds.left;
  float y = bounds.top;
  // A child at (5, 60) in a parent at (10, 20) with content offset (0, -50) ends up at (15, 30).
  for (const Widget* a = parent; a; a = a->parent) {
    const Point offset = a->ContentOffset();
    x += offset.x + a->bounds.left;
    y += offset.y + a->bounds.top;
  }
  return {x, y, x + Width(), y + Height()};
}

Rect Widget::VisibleRect() const {
  Rect r = AbsoluteRect();
  for (const Widget* a = parent; a; a = a->parent) {
    if (!a->visible) return {};
    if (a->ClipsChildren()) r = Intersect(r, a->AbsoluteRect());
  }
  if (!visible) return {};
  return r;
}

bool Widget::IsOnScreen() const {
  Host* h = FindHost();
  if (!h || IsIconic(h->hwnd)) return false;
  return !VisibleRect().Empty();
}

void Widget::SetVisible(bool value) {
  if (visible == value) return;
  visible = value;
  if (!value) ReleaseFocusWithin();
  TreeChanged();
}

void Widget::ReleaseFocusWithin() {
  Host* h = FindHost();
  if (!h || !h->focus || !Contains(h->focus)) return;
  // The reference keeps the Host alive while ClearFocus runs, even if a focus handler closes the
  // window.
  HostRef ref(h);
  h->ClearFocus(false);
}

void Widget::MarkLayoutDirty() { TreeChanged(); }

void Widget::Blur() {
  Host* h = FindHost();
  if (!h || h->focus != this) return;
  HostRef ref(h);
  h->ClearFocus(false);
}

void Widget::Invalidate() {
  const float m = InvalidateMargin();
  InvalidateRect({-m, -m, Width() + m, Height() + m});
}

void Widget::InvalidateRect(const Rect& local) {
  Host* h = FindHost();
  if (!h || !visible) return;
  float x = bounds.left;
  float y = bounds.top;
  for (const Widget* a = parent; a; a = a->parent) {
    const Point offset = a->ContentOffset();
    x += offset.x + a->bounds.left;
    y += offset.y + a->bounds.top;
  }
  // The rectangle must be in window coordinates before the loop below, because it is intersected
  // with absolute rectangles.
  Rect r = local.Offset(x, y);
  for (const Widget* a = parent; a; a = a->parent) {
    if (!a->visible) return;
    if (a->ClipsChildren()) r = Intersect(r, a->AbsoluteRect());
  }
  if (h->tearingDown) return;
  h->InvalidateWindowRect(r);
}

void Widget::StartAnimation() {
  Host* h = FindHost();
  if (!h || h->tearingDown || h->dead) return;
  h->RegisterAnimation(this);
}

void Widget::ScheduleTimer(int ms) {
  Host* h = FindHost();
  if (!h) return;
  h->ScheduleWidgetTimer(this, std::max(0, ms));
}

}  // namespace ui
