/*
 * Lays out children in rows, columns and page stacks. Box::Measure and Box::Layout both go through
 * measureChildren, and Layout measures again because the final width may differ from the one
 * offered earlier. It then hands each visible child to placeChild, which adds the padding, snaps
 * the bounds and lays out the child. PageStack gives its whole area to the selected page, and
 * changing the selection requests a new layout.
 */
#include "app/kit/Box.h"

#include <algorithm>
#include <cmath>

namespace kelvaron {

Box::~Box() = default;

Box::Measured Box::measureChildren(const ui::LayoutContext& c, float W) {
  Measured m;
  for (const std::unique_ptr<ui::Widget>& child : children) {
    if (child->visible) m.items.push_back({child.get(), 0, 0});
  }
  const size_t n = m.items.size();
  // The test for zero matters because n is unsigned and n - 1 would wrap. Three children with a
  // gap of 8 give 16.
  const float G = n > 0 ? static_cast<float>(n - 1) * gap : 0;
  if (axis == Vertical) {
    for (Item& item : m.items) {
      // Weights play no part in a column here: they share spare height, which is known only in
      // Layout.
      const ui::Size s = item.child->Measure(c, W);
      item.width = std::min(s.width, W);
      item.height = s.height;
      m.main += item.height;
      m.cross = std::max(m.cross, item.width);
    }
    m.main += G;
    return m;
  }
  float used = 0;
  float weights = 0;
  for (Item& item : m.items) {
    // First pass: fixed children take their width in order, each limited to what the earlier ones
    // left. Weighted ones wait until the remainder is known.
    if (item.child->flex > 0) {
      weights += item.child->flex;
      continue;
    }
    const float available = std::max(0.0f, W - used - G);
    const ui::Size s = item.child->Measure(c, available);
    item.width = std::min(s.width, available);
    item.height = s.height;
    used += item.width;
  }
  const float rest = std::max(0.0f, W - used - G);
  for (Item& item : m.items) {
    if (!(item.child->flex > 0)) continue;
    // With W 300, gap 10, one fixed child of 80 and weights 1 and 3, rest is 300 - 80 - 20 = 200,
    // giving widths of 50 and 150. A positive weight got us here, so the divisor is above zero.
    item.width = item.child->flex * rest / weights;
    // The height is asked for at the final width, since it can depend on it, as with wrapped text.
    item.height = item.child->Measure(c, item.width).height;
    used += item.width;
  }
  for (const Item& item : m.items) m.cross = std::max(m.cross, item.height);
  m.main = used + G;
  return m;
}

ui::Size Box::Measure(const ui::LayoutContext& c, float A) {
  if (maxWidth > 0 && maxWidth <= A) A = maxWidth;
  const float horizontal = padding.left + padding.right;
  const Measured m = measureChildren(c, std::max(0.0f, A - horizontal));
  float width = A;
  float content = 0;
  if (axis == Vertical) {
    // A column shrinks to its widest child unless it stretches or has a maxWidth. A cross extent
    // of 120 with 10 of padding on either side gives 140 when 300 is offered.
    if (align != Stretch && maxWidth <= 0) width = std::min(A, m.cross + horizontal);
    content = m.main;
  } else {
    const bool weighted = std::any_of(m.items.begin(), m.items.end(), [](const Item& i) { return i.child->flex > 0; });
    if (!weighted && maxWidth <= 0) width = std::min(A, m.main + horizontal);
    content = m.cross;
  }
  // minHeight covers the padding as well as the content.
  return {width, std::max(minHeight, padding.top + padding.bottom + content)};
}

void Box::placeChild(const ui::LayoutContext& c, ui::Widget* child, float x, float y, float w, float h) {
  const float s = c.scale > 0 ? c.scale : 1.0f;
  // Edges are snapped rather than sizes, so children that share an edge still meet after rounding.
  // At scale 1.5, 10.3 becomes 15.45, rounds to 15 pixels and returns as 10.
  auto snap = [s](float v) { return std::round(v * s) / s; };
  const float left = padding.left + x;
  const float top = padding.top + y;
  // Bounds must be set before the child's Layout, which for a nested Box reads its own Width and
  // Height.
  child->bounds = {snap(left), snap(top), snap(left + w), snap(top + h)};
  child->Layout(c);
}

void Box::Layout(const ui::LayoutContext& c) {
  const float CW = std::max(0.0f, Width() - padding.left - padding.right);
  const float CH = std::max(0.0f, Height() - padding.top - padding.bottom);
  const Measured m = measureChildren(c, CW);
  for (const std::unique_ptr<ui::Widget>& child : children) {
    if (!child->visible) child->bounds = {};
  }
  if (axis != Vertical) {
    float x = 0;
    for (const Item& item : m.items) {
      float y = 0;
      float h = CH;
      if (align != Stretch) {
        h = std::min(item.height, CH);
        y = align == Center ? (CH - h) / 2 : align == End ? CH - h : 0;
      }
      placeChild(c, item.child, x, y, item.width, h);
      x += item.width + gap;
    }
    return;
  }
  float weights = 0;
  for (const Item& item : m.items) weights += std::max(0.0f, item.child->flex);
  // Spare height is added to the natural heights: with CH 200, main 140 and weights 1 and 2, the
  // children grow by 20 and 40. When the content is too tall this is 0 and the children run past
  // the bottom.
  const float rest = std::max(0.0f, CH - m.main);
  float y = 0;
  for (const Item& item : m.items) {
    float h = item.height;
    if (weights > 0 && item.child->flex > 0) h += item.child->flex * rest / weights;
    float x = 0;
    float w = CW;
    if (align != Stretch) {
      w = item.width;
      x = align == Center ? (CW - w) / 2 : align == End ? CW - w : 0;
    }
    placeChild(c, item.child, x, y, w, h);
    y += h + gap;
  }
}

void Box::setPadding(float left, float top, float right, float bottom) {
  padding = {left, top, right, bottom};
  MarkLayoutDirty();
}

Box* makeBox(ui::Widget* parent, int axis, float gap, int align) {
  return parent->Add(std::make_unique<Box>(axis, gap, align));
}

PageStack::~PageStack() = default;

ui::Size PageStack::Measure(const ui::LayoutContext& c, float A) {
  if (selected < 0 || static_cast<size_t>(selected) >= children.size()) return {A, 0};
  // The height follows the selected page, not the tallest one.
  return {A, children[static_cast<size_t>(selected)]->Measure(c, A).height};
}

void PageStack::Layout(const ui::LayoutContext& c) {
  for (size_t i = 0; i < children.size(); ++i) {
    ui::Widget* page = children[i].get();
    if (static_cast<int>(i) == selected) {
      page->bounds = {0, 0, Width(), Height()};
      page->Layout(c);
    } else {
      // Hidden pages get no layout until they are selected, which is why select marks the layout
      // dirty.
      page->bounds = {};
    }
  }
}

int PageStack::add(std::unique_ptr<ui::Widget> page) {
  const int index = static_cast<int>(children.size());
  page->visible = index == selected;
  AddChild(std::move(page));
  return index;
}

void PageStack::select(int index) {
  if (index < 0 || static_cast<size_t>(index) >= children.size()) return;
  selected = index;
  for (size_t i = 0; i < children.size(); ++i) {
    ui::Widget* page = children[i].get();
    const bool show = static_cast<int>(i) == index;
    if (page->visible == show) continue;
    // Focus is released before the page is hidden, so it does not stay on a widget that can no
    // longer be seen.
    if (!show) page->ReleaseFocusWithin();
    page->visible = show;
  }
  MarkLayoutDirty();
  Invalidate();
}

Spacer::~Spacer() = default;

ui::Size Spacer::Measure(const ui::LayoutContext&, float A) { return {std::min(A, width), height}; }

Spacer* addSpacer(ui::Widget* parent, float width, float height) {
  Spacer* s = parent->Add(std::make_unique<Spacer>());
  s->width = width;
  s->height = height;
  return s;
}

ui::Size Divider::Measure(const ui::LayoutContext&, float A) { return {A, 1}; }

}  // namespace kelvaron
