/*
 * Lays out a path as a row of entries and turns mouse and keyboard input into navigation. Measure
 * stores the segment widths, and Layout uses them to decide which segments fold and fills items
 * and hiddenSegments. Painting, hit testing and input then work on items, so hoverItem and
 * focusItem are indexes into items, whereas onNavigate receives an index into segments. Both mouse
 * and keys end in Activate, which navigates or opens the menu of folded segments.
 */
#include "ui/controls/Breadcrumb.h"

#include <algorithm>
#include <cmath>

#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"
#include "ui/widget/MenuItem.h"

namespace ui {

const wchar_t kBreadcrumbEllipsis[] = L"\u2026";

void Breadcrumb::SetSegments(std::vector<std::wstring> path) {
  segments = std::move(path);
  // Layout compares just the number of widths with the number of segments, so without this a new
  // path of equal length would keep the old widths.
  segmentWidths.clear();
  if (Host* h = FindHost()) {
    h->layoutDirty = true;
    if (!h->tearingDown) h->Repaint();
  }
}

bool Breadcrumb::Clickable(int item) const {
  if (item < 0 || item >= static_cast<int>(items.size())) return false;
  const int s = items[static_cast<size_t>(item)].segment;
  // The size is cast before subtracting, so an empty path gives -1 instead of wrapping round.
  return s == -1 || s < static_cast<int>(segments.size()) - 1;
}

int Breadcrumb::ItemAt(float x) const {
  for (size_t i = 0; i < items.size(); ++i) {
    if (x >= items[i].x && x < items[i].x + items[i].width) return static_cast<int>(i);
  }
  return -1;
}

// start itself is not tested and may lie just outside the row: -1 with d = 1 scans from the first
// entry, the item count with d = -1 from the last. d must not be 0.
int Breadcrumb::NextClickable(int start, int d) const {
  const int n = static_cast<int>(items.size());
  for (int c = start + d; c >= 0 && c < n; c += d) {
    if (Clickable(c)) return c;
  }
  return start;
}

Size Breadcrumb::Measure(const LayoutContext& c, float availableWidth) {
  const float cap = maxWidth > 0 && maxWidth < availableWidth ? maxWidth : availableWidth;
  segmentWidths.clear();
  float natural = 0;
  for (const std::wstring& s : segments) {
    const float w = (c.styles ? std::ceil(c.styles->Measure(s, TextStyle::Body, 0, false).width) : 0) +
                    kBreadcrumbPadding;
    segmentWidths.push_back(w);
    natural += w;
  }
  if (segments.size() >= 2) natural += kBreadcrumbGap * static_cast<float>(segments.size() - 1);
  return {std::min(cap, natural), kBreadcrumbHeight};
}

void Breadcrumb::Layout(const LayoutContext& c) {
  if (segmentWidths.size() != segments.size()) Measure(c, Width());
  items.clear();
  hiddenSegments.clear();
  hoverItem = -1;
  const int n = static_cast<int>(segments.size());
  if (n == 0) {
    focusItem = -1;
    return;
  }
  const float e =
      (c.styles ? std::ceil(c.styles->Measure(kBreadcrumbEllipsis, TextStyle::Body, 0, false).width) : 0) +
      kBreadcrumbPadding;
  const float w = Width();
  // Row width when segments 1 to k - 1 are folded; k = 1 folds nothing.
  auto needed = [&](int k) {
    float sum = (k >= 2 ? e + kBreadcrumbGap : 0) + segmentWidths[0];
    for (int i = k; i < n; ++i) sum += kBreadcrumbGap + segmentWidths[static_cast<size_t>(i)];
    return sum;
  };
  int k = 1;
  if (n >= 3) {
    // Starts from the tightest fold and takes the first t that fits, which hides the fewest
    // segments. With four segments of width 50 and an ellipsis entry of 20, t = 1 needs 248, t = 2
    // needs 218 and t = 3 needs 152, so a width of 220 folds segment 1 alone. The 0.5 forgives
    // small rounding differences.
    k = n - 1;
    for (int t = 1; t < n - 1; ++t) {
      if (w + 0.5f >= needed(t)) {
        k = t;
        break;
      }
    }
  }
  std::vector<BreadcrumbItem> entries;
  entries.push_back({0, 0, segmentWidths[0]});
  if (k >= 2) {
    entries.push_back({-1, 0, e});
    for (int i = 1; i < k; ++i) hiddenSegments.push_back(i);
  }
  for (int i = k; i < n; ++i) entries.push_back({i, 0, segmentWidths[static_cast<size_t>(i)]});
  float x = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) x += kBreadcrumbGap;
    // Snaps the entry to a whole device pixel. x itself stays unrounded, so the rounding errors do
    // not add up along the row.
    entries[i].x = std::round(x * c.scale) / c.scale;
    x += entries[i].width;
  }
  // When even the tightest fold is too wide, the last entry gives way, down to the ellipsis
  // entry's width: 152 needed in a width of 130 cuts it from 50 to 28.
  if (x > w) entries.back().width = std::max(entries.back().width - (x - w), e);
  items = std::move(entries);
  if (focusItem >= static_cast<int>(items.size())) focusItem = -1;
}

void Breadcrumb::Paint(Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const theme::Tones& tn = theme::tones;
  const bool enabled = Host::Reachable(this);
  const Host* host = FindHost();
  const bool ring = host && host->focus == this && host->focusVisible;
  const float h = Height();
  const int last = static_cast<int>(segments.size()) - 1;
  for (size_t i = 0; i < items.size(); ++i) {
    const BreadcrumbItem& it = items[i];
    const int index = static_cast<int>(i);
    if (i > 0) p.DrawChevron({it.x - 8, h / 2}, 3, -90, enabled ? tn.textShortcut : tn.textDisabled, 1.3f);
    const bool hot = index == hoverItem && Clickable(index) && enabled;
    if (hot) p.FillRoundRect({it.x, 2, it.x + it.width, h - 2}, 6, tn.hoverFill);
    // The conditional yields a temporary string, which the reference keeps alive for this pass of
    // the loop.
    const std::wstring& label =
        it.segment < 0 ? std::wstring(kBreadcrumbEllipsis) : segments[static_cast<size_t>(it.segment)];
    const Color c = !enabled ? tn.textDisabled : it.segment == last ? pal.text : hot ? pal.accent : pal.textSecondary;
    p.DrawText(label, TextStyle::Body, {it.x + 6, 0, it.x + it.width - 6 + 1, h}, c, 0, 1);
    if (ring && index == focusItem) p.StrokeRoundRect({it.x - 4, -2, it.x + it.width + 4, h + 2}, 10, tn.focusRing, 2);
  }
}

int Breadcrumb::Cursor() const { return Clickable(hoverItem) ? kCursorHand : kCursorArrow; }

void Breadcrumb::OnMouseMove(const MouseEvent& e) {
  const bool inside = e.x >= 0 && e.x < Width() && e.y >= 0 && e.y < Height();
  const int item = inside ? ItemAt(e.x) : -1;
  if (item != hoverItem) {
    hoverItem = item;
    Invalidate();
  }
}

void Breadcrumb::OnMouseUp(const MouseEvent& e) {
  if (!(e.x >= 0 && e.x < Width() && e.y >= 0 && e.y < Height())) return;
  const int c = ItemAt(e.x);
  // Set before Activate, because its callback may replace the path and with it the meaning of c.
  if (Clickable(c)) focusItem = c;
  Activate(c, false);
}

bool Breadcrumb::OnKeyDown(const KeyEvent& e) {
  const int n = static_cast<int>(items.size());
  switch (e.vk) {
    case VK_RETURN:
    // The key counts as handled even when focusItem is not clickable and nothing happens.
    case VK_SPACE: Activate(focusItem, true); return true;
    case VK_HOME: focusItem = NextClickable(-1, 1); break;
    case VK_END: focusItem = NextClickable(n, -1); break;
    // Without a focused entry, Left starts past the right end; for Right, a focusItem of -1
    // already means starting before the first entry.
    case VK_LEFT: focusItem = NextClickable(focusItem < 0 ? n : focusItem, -1); break;
    case VK_RIGHT: focusItem = NextClickable(focusItem, 1); break;
    default: return false;
  }
  Invalidate();
  return true;
}

void Breadcrumb::OnStateChanged() {
  if (!hovered) hoverItem = -1;
  Invalidate();
}

void Breadcrumb::OnFocusChanged(bool focused) {
  if (!focused || Clickable(focusItem)) return;
  const int n = static_cast<int>(items.size());
  // Focus lands on the rightmost clickable entry, the one nearest the current location.
  // NextClickable hands back n when there is none, which is stored as -1.
  const int c = NextClickable(n, -1);
  focusItem = c == n ? -1 : c;
}

void Breadcrumb::Activate(int i, bool fromKeyboard) {
  if (!Clickable(i)) return;
  const BreadcrumbItem it = items[static_cast<size_t>(i)];
  if (it.segment >= 0) {
    if (onNavigate) onNavigate(it.segment);
    return;
  }
  Host* h = FindHost();
  if (!h) return;
  std::vector<MenuItem> rows;
  for (int s : hiddenSegments) {
    // The row captures this and the segment index, so the breadcrumb must still exist when a row
    // is chosen.
    rows.emplace_back(segments[static_cast<size_t>(s)], false, [this, s] {
      if (onNavigate) onNavigate(s);
    });
  }
  const Rect a = AbsoluteRect();
  const Rect anchor{a.left + it.x, a.top, a.left + it.x + it.width, a.top + Height()};
  h->OpenMenu(std::move(rows), MenuPlacement::Below, anchor, this, fromKeyboard);
}

}  // namespace ui
