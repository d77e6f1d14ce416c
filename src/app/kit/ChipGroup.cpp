/*
 * Arranges filter chips in wrapping rows and handles their selection. flow is the single source of
 * the geometry: Measure takes just its height, while Layout stores its rectangles in chipRects for
 * painting and hit testing. Clicks and the forward keys go through select; the backward keys
 * update the selection themselves.
 */
#include <cmath>

#include "app/kit/Buttons.h"
#include "app/kit/Ink.h"
#include "ui/controls/Button.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr float kChipHeight = 28;
// The distance from one row's top to the next: chip height 28 plus a gap of 6.
constexpr float kChipRow = 34;
constexpr float kChipGap = 6;
constexpr float kChipPadding = 24;
constexpr float kChipRadius = 8;

}  // namespace

ChipGroup::~ChipGroup() = default;

float ChipGroup::flow(const ui::LayoutContext& c, float A, std::vector<ui::Rect>* rects) const {
  if (items.empty()) return emptyText.empty() ? 0 : kChipHeight;
  const float s = c.scale > 0 ? c.scale : 1.0f;
  auto snap = [s](float v) { return std::round(v * s) / s; };
  float x = 0;
  float y = 0;
  for (const std::wstring& item : items) {
    const float text = c.styles ? std::ceil(c.styles->Measure(item, ui::TextStyle::Caption, 0, false).width) : 0;
    // The padding is the total of both sides. Capping at A lets an overlong chip fill a row by
    // itself.
    const float w = std::min(text + kChipPadding, A);
    // With A 200 and text widths 60, 70 and 50, the chips are 84, 94 and 74 wide. The second ends
    // at 184; the third would end at 264, so it moves to y 34 and the total height is 62.
    if (x > 0 && x + w > A) {
      x = 0;
      y += kChipRow;
    }
    if (rects) rects->push_back({snap(x), snap(y), snap(x + w), snap(y + kChipHeight)});
    x += w + kChipGap;
  }
  return y + kChipHeight;
}

ui::Size ChipGroup::Measure(const ui::LayoutContext& c, float A) { return {A, flow(c, A, nullptr)}; }

void ChipGroup::Layout(const ui::LayoutContext& c) {
  // flow appends, so the old rectangles must go first.
  chipRects.clear();
  flow(c, Width(), &chipRects);
}

int ChipGroup::Cursor() const { return hovered >= 0 ? ui::kCursorHand : ui::kCursorArrow; }

int ChipGroup::chipAt(ui::Point local) const {
  // Both bounds are needed: after setItems the rectangles still describe the old chips until the
  // next Layout.
  for (size_t i = 0; i < chipRects.size() && i < items.size(); ++i) {
    if (chipRects[i].Contains(local)) return static_cast<int>(i);
  }
  return -1;
}

void ChipGroup::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  if (items.empty()) {
    p.DrawText(emptyText, ui::TextStyle::Caption, {0, 0, Width(), Height()}, pal.textTertiary, 0, 1);
    return;
  }
  const bool enabled = !isDisabled(*this);
  for (size_t i = 0; i < chipRects.size() && i < items.size(); ++i) {
    const int index = static_cast<int>(i);
    ui::Color fill, border, text;
    if (index == selected) {
      fill = pal.accent.WithAlpha(0.16f);
      border = pal.accent.WithAlpha(0.55f);
      text = accentInk();
    } else if (index == hovered && ui::Widget::hovered) {
      fill = pal.text.WithAlpha(0.07f);
      border = pal.borderStrong;
      text = pal.text;
    } else {
      fill = pal.text.WithAlpha(0.03f);
      border = pal.border;
      text = pal.textSecondary;
    }
    if (!enabled) {
      fill = disabledFill(fill);
      border = disabledFill(border);
      text = disabledTextColor();
    }
    const ui::Rect& r = chipRects[i];
    p.FillRoundRect(r, kChipRadius, fill);
    p.StrokeRoundRect(r, kChipRadius, border, 1);
    p.DrawText(items[i], ui::TextStyle::Caption, r, text, 1, 1);
  }
  // With nothing selected the ring goes round the first chip.
  const size_t ring = static_cast<size_t>(std::max(0, selected));
  if (ui::ShowsFocusRing(*this) && ring < chipRects.size()) p.DrawFocusRing(chipRects[ring], kChipRadius);
}

void ChipGroup::OnMouseMove(const ui::MouseEvent& e) {
  const int at = chipAt({e.x, e.y});
  if (at == hovered) return;
  hovered = at;
  Invalidate();
}

void ChipGroup::OnStateChanged() {
  // Once the pointer has left, no chip may stay highlighted.
  if (!ui::Widget::hovered) hovered = -1;
  Invalidate();
}

void ChipGroup::OnMouseUp(const ui::MouseEvent& e) {
  if (e.button != 0) return;
  const int at = chipAt({e.x, e.y});
  if (at >= 0) select(at);
}

bool ChipGroup::OnKeyDown(const ui::KeyEvent& e) {
  if (items.empty()) return false;
  const int count = static_cast<int>(items.size());
  if (e.vk == VK_LEFT || e.vk == VK_UP) {
    if (isDisabled(*this)) return true;
    // Wraps to the last chip from the first or from no selection: with four chips, 0 and -1 both
    // lead to 3, and 2 leads to 1.
    selected = selected <= 0 || selected >= count ? count - 1 : selected - 1;
    Invalidate();
    if (onSelect) onSelect(selected);
    return true;
  }
  if (e.vk == VK_RIGHT || e.vk == VK_DOWN) {
    // Wraps the other way: with four chips, 3 and -1 lead to 0. The key counts as handled even
    // when select refuses because the group is disabled.
    select(selected < 0 || selected + 1 >= count ? 0 : selected + 1);
    return true;
  }
  return false;
}

void ChipGroup::setItems(std::vector<std::wstring> values) {
  items = std::move(values);
  // A selection that still fits is kept by position, whatever the new text there, and onSelect is
  // not called.
  if (selected >= static_cast<int>(items.size())) selected = -1;
  hovered = -1;
  MarkLayoutDirty();
}

void ChipGroup::select(int index) {
  if (isDisabled(*this) || index < 0 || index >= static_cast<int>(items.size())) return;
  selected = index;
  Invalidate();
  // Called last, so the callback already sees the new selection.
  if (onSelect) onSelect(index);
}

ChipGroup* makeChipGroup(ui::Widget* parent) { return parent->Add(std::make_unique<ChipGroup>()); }

}  // namespace kelvaron
