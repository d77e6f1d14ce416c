/*
 * Measures, places and paints the host panel's small widgets. WhoRow gives the count its width
 * first and the name what is left, while PeopleList caps its own height by its number of rows and
 * leaves the rest to ui::ScrollView. The two Paint methods read their colours from the shared
 * theme palette at each call, and a row's click passes through clickReleased, the test the kit's
 * buttons use.
 */
#include "app/host/HostPanelWidgets.h"

#include <algorithm>
#include <cmath>

#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/draw/TextStyles.h"

namespace kelvaron {

namespace {

constexpr float kWhoGapDip = 6;
constexpr float kDotSizeDip = 10;

}  // namespace

ui::Size PanelDot::Measure(const ui::LayoutContext&, float) { return {kDotSizeDip, kDotSizeDip}; }

void PanelDot::Paint(ui::Painter& p) {
  theme::current();
  const ui::Color color = watching ? theme::palette.info : theme::palette.accent;
  const ui::Point centre{Width() / 2, Height() / 2};
  p.FillCircle(centre, 5, color.WithAlpha(color.a * 0.25f));
  p.FillCircle(centre, 3, color);
}

WhoRow::WhoRow() {
  nameText = Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Body), Ink::Secondary));
  countText = Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Body), Ink::Secondary));
  // The count takes no room until its owner makes it visible.
  countText->visible = false;
}

ui::Size WhoRow::Measure(const ui::LayoutContext& c, float A) {
  const ui::Size name = nameText->Measure(c, A);
  return {A, name.height};
}

void WhoRow::Layout(const ui::LayoutContext& c) {
  const float W = Width();
  const float H = Height();
  float countWidth = 0;
  if (countText->visible) countWidth = std::min(W, countText->Measure(c, W).width);
  // With W at 100 and a count 20 wide, the name gets at most 74.
  const float nameRoom = std::max(0.0f, W - (countText->visible ? countWidth + kWhoGapDip : 0.0f));
  const float nameWidth = std::min(nameRoom, nameText->Measure(c, nameRoom).width);
  nameText->bounds = {0, 0, nameWidth, H};
  nameText->Layout(c);
  if (countText->visible) {
    const float x = nameWidth + kWhoGapDip;
    countText->bounds = {x, 0, x + countWidth, H};
    countText->Layout(c);
  } else {
    countText->bounds = {};
  }
}

PeopleList::~PeopleList() = default;

ui::Size PeopleList::Measure(const ui::LayoutContext& c, float A) {
  // The rows sit one level down, inside the first child; without them the list takes no height,
  // and the front() calls below need at least one row.
  if (children.empty() || children.front()->children.empty()) return {A, 0};
  ui::Widget* content = children.front().get();
  const float contentHeight = content->Measure(c, A).height;
  const size_t rows = content->children.size();
  if (static_cast<int64_t>(rows) <= maxRows) return {A, contentHeight};
  const float rowHeight = content->children.front()->Measure(c, A).height;
  // The first row stands for the others, with 2 added per row: for 5 rows allowed and a row 40
  // high, the limit is 5.5 * 42 = 231.
  const float limit = (static_cast<float>(maxRows) + 0.5f) * (rowHeight + 2);
  return {A, std::min(contentHeight, limit)};
}

PersonRow::PersonRow() : Box(Box::Horizontal, 10, Box::Center) { padding = {8, 5, 8, 5}; }

PersonRow::~PersonRow() = default;

void PersonRow::Paint(ui::Painter& p) {
  theme::current();
  const ui::Rect r{0, 0, Width(), Height()};
  // Selection wins over pressed and hovered, which then only deepen its tint.
  if (selected) {
    const float alpha = hovered || pressed ? 0.16f : 0.12f;
    p.FillRoundRect(r, 10, theme::palette.accent.WithAlpha(alpha));
  } else if (pressed) {
    p.FillRoundRect(r, 10, theme::palette.text.WithAlpha(0.09f));
  } else if (hovered && selectable) {
    p.FillRoundRect(r, 10, theme::palette.text.WithAlpha(0.05f));
  }
}

void PersonRow::OnMouseUp(const ui::MouseEvent& e) {
  if (clickReleased(*this, e) && onClick) onClick();
}

}  // namespace kelvaron
