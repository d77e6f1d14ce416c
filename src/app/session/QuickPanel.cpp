/*
 * Lays out, paints and drives a popup list of selectable rows. showMenu passes the rows to the
 * body, fits the panel's width to them, shows it at the anchor and gives the body the focus.
 * Mouse, wheel and keys then work on a shared hovered index and scroll offset, which painting and
 * hit testing read back. A chosen row goes from activate through onActivate to the lambda set in
 * CreateContent, which calls the owner's callback last.
 */
#include "app/session/QuickPanel.h"

#include <algorithm>
#include <cmath>

#include "app/kit/Icons.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

constexpr float kWheelRows = 3;
constexpr ui::TextStyle kRowStyle = ui::TextStyle::Body;

ui::Color withAlpha(ui::Color c, float a) {
  c.a *= a;
  return c;
}

}  // namespace

QuickBody::~QuickBody() = default;

// The 6 is the margin below the list. Twelve rows without a title measure 384 + 12 = 396, and 396
// - 6 - 6 gives the 384 back; a title adds 26 to both the height and top().
float QuickBody::visibleHeight() const { return std::max(0.0f, Height() - 6 - top()); }

float QuickBody::maxScroll() const {
  return std::max(0.0f, static_cast<float>(rows.size()) * kQuickRowHeight - visibleHeight());
}

ui::Size QuickBody::Measure(const ui::LayoutContext&, float availableWidth) {
  const float shown = static_cast<float>(std::min(rows.size(), kQuickVisibleRows));
  return {availableWidth, shown * kQuickRowHeight + (title.empty() ? 0 : kQuickTitleHeight) + 12};
}

float QuickBody::naturalWidth(const ui::LayoutContext& context) const {
  if (!context.styles) return kQuickMinWidth;
  const auto measure = [&](const std::wstring& text) { return context.styles->Measure(text, kRowStyle, ui::kUnboundedText, false).width; };
  float widest = title.empty() ? 0 : measure(title) + 20;
  for (const QuickItem& row : rows) {
    // These widths mirror the columns paintRow lays out and have to change with them. A label 100
    // wide without check, icon or detail needs 100 + 6 + 4 + 10 = 120, and 134 with the 14 added
    // at the end.
    float w = measure(row.label) + (anyChecked ? 24 : 6) + 4 + (anyIcon ? 24 : 0) + 10;
    if (!row.detail.empty()) w += measure(row.detail) + 1 + 12;
    widest = std::max(widest, w);
  }
  return std::ceil(widest) + 14;
}

void QuickBody::setItems(const std::wstring& titleText, std::vector<QuickItem> items) {
  title = titleText;
  rows = std::move(items);
  hover = -1;
  scroll = 0;
  keyboard = false;
  anyIcon = std::any_of(rows.begin(), rows.end(), [](const QuickItem& r) { return r.icon != 125; });
  anyChecked = std::any_of(rows.begin(), rows.end(), [](const QuickItem& r) { return r.checked; });
  const auto checked = std::find_if(rows.begin(), rows.end(), [](const QuickItem& r) { return r.checked; });
  // With no checked row the index equals the row count, which may pass the limit too, so the test
  // below also rules out the end. A checked row at index 14 gives (14 - 11) * 32 = 96, which puts
  // it last in view.
  const long index = checked - rows.begin();
  if (checked != rows.end() && index > static_cast<long>(kQuickVisibleRows) - 1) {
    scroll = static_cast<float>(index - (static_cast<long>(kQuickVisibleRows) - 1)) * kQuickRowHeight;
  }
  MarkLayoutDirty();
}

void QuickBody::activate(int index) {
  if (index < 0 || index >= static_cast<int>(rows.size()) || !rows[static_cast<size_t>(index)].enabled) return;
  // Value and callback are copied first, because the callback may refill the menu and replace rows
  // while it runs.
  const int32_t value = rows[static_cast<size_t>(index)].value;
  auto callback = onActivate;
  if (callback) callback(value);
}

int QuickBody::rowAt(ui::Point p) const {
  if (p.x < 6 || p.x >= Width() - 6 || p.y < top() || p.y >= top() + visibleHeight()) return -1;
  // Without a title and scrolled by 64, y = 50 gives (50 - 6 + 64) / 32 = 3.375, so row 3.
  const int index = static_cast<int>(std::floor((p.y - top() + scroll) / kQuickRowHeight));
  return index >= 0 && index < static_cast<int>(rows.size()) ? index : -1;
}

void QuickBody::OnMouseMove(const ui::MouseEvent& e) {
  keyboard = false;
  const int row = rowAt({e.x, e.y});
  if (row != hover) {
    hover = row;
    Invalidate();
  }
}

void QuickBody::OnMouseUp(const ui::MouseEvent& e) {
  if (e.button == 0) activate(rowAt({e.x, e.y}));
}

void QuickBody::OnStateChanged() {
  // A row picked by key stays marked when the pointer leaves; OnMouseMove clears the flag, so a
  // row marked by the pointer does not.
  if (!hovered && !keyboard && hover != -1) {
    hover = -1;
    Invalidate();
  }
}

bool QuickBody::OnWheel(float notches, ui::Point) {
  const float next = std::clamp(scroll - notches * kWheelRows * kQuickRowHeight, 0.0f, maxScroll());
  if (next == scroll) return false;
  scroll = next;
  hover = -1;
  Invalidate();
  return true;
}

void QuickBody::move(int d) {
  const int n = static_cast<int>(rows.size());
  if (n == 0) return;
  int index = hover;
  // At most one round is made, so a list of disabled rows ends the loop with hover and scroll
  // unchanged.
  for (int step = 0; step < n; ++step) {
    if (index < 0) {
      index = d < 0 ? n - 1 : 0;
    } else {
      // Adding n keeps the index from going negative when stepping up: from row 0 of 5, (-1 % 5 +
      // 5) % 5 is 4.
      index = ((index + d) % n + n) % n;
    }
    if (!rows[static_cast<size_t>(index)].enabled) continue;
    keyboard = true;
    const float rowTop = static_cast<float>(index) * kQuickRowHeight;
    if (rowTop < scroll) {
      scroll = rowTop;
    } else if (rowTop + kQuickRowHeight > scroll + visibleHeight()) {
      scroll = std::min(maxScroll(), rowTop + kQuickRowHeight - visibleHeight());
    }
    hover = index;
    Invalidate();
    return;
  }
}

bool QuickBody::OnKeyDown(const ui::KeyEvent& e) {
  switch (e.vk) {
    case VK_RETURN:
    case VK_SPACE:
      activate(hover);
      return true;
    case VK_UP:
      move(-1);
      return true;
    case VK_DOWN:
      move(1);
      return true;
    case VK_HOME:
      hover = -1;
      move(1);
      return true;
    case VK_END:
      hover = -1;
      move(-1);
      return true;
    default:
      return false;
  }
}

void QuickBody::Paint(ui::Painter& painter) {
  theme::current();
  const float w = Width();
  if (!title.empty()) {
    painter.DrawText(title, kRowStyle, {16, 6, w - 16, 32}, theme::palette.textSecondary, 0, 1);
  }
  const float listTop = top();
  const float h = visibleHeight();
  painter.PushClip({0, listTop, w, listTop + h});
  for (size_t i = 0; i < rows.size(); ++i) {
    const float y = listTop + static_cast<float>(i) * kQuickRowHeight - scroll;
    if (y + kQuickRowHeight <= listTop || y >= listTop + h) continue;
    paintRow(painter, i, {6, y, w - 6, y + kQuickRowHeight});
  }
  painter.PopClip();
  const float most = maxScroll();
  if (most > 0) {
    // The thumb takes the visible share of the list: 384 of 480 gives 307.2, leaving 76.8 to
    // travel. The minimum of 24 keeps it visible in long lists.
    const float length = std::max(24.0f, h * h / (most + h));
    const float thumbTop = listTop + (h - length) * scroll / most;
    painter.FillRoundRect({w - 4.5f, thumbTop, w - 1.5f, thumbTop + length}, 1.5f, withAlpha(theme::palette.text, 0.25f));
  }
}

void QuickBody::paintRow(ui::Painter& painter, size_t index, const ui::Rect& r) {
  const QuickItem& row = rows[index];
  const float centre = (r.top + r.bottom) / 2;
  if (static_cast<int>(index) == hover && row.enabled) {
    painter.FillRoundRect(r, 6, withAlpha(theme::palette.text, 0.08f));
  }
  const ui::Color label = row.enabled ? theme::palette.text : theme::tones.textDisabled;
  const ui::Color side = row.enabled ? theme::palette.textSecondary : theme::tones.textDisabled;
  float x = r.left + 4;
  // A column is reserved in every row as soon as one row needs it, so the labels line up.
  if (anyChecked) {
    if (row.checked) {
      painter.DrawCheckMark({x + 12, centre}, 6.5f, row.enabled ? theme::palette.accent : side, 1.6f, 1.0f);
    }
    x += 24;
  } else {
    x += 6;
  }
  if (anyIcon) {
    if (row.icon != 125) drawIcon(painter, static_cast<Icon>(row.icon), {x + 8, centre}, 16, side);
    if (row.badge) painter.FillCircle({x + 15, centre - 7}, 3.5f, theme::palette.danger);
    x += 24;
  }
  float labelRight = r.right - 10;
  if (!row.detail.empty()) {
    const ui::Host* h = FindHost();
    const float detailWidth = h ? h->textStyles.Measure(row.detail, kRowStyle, ui::kUnboundedText, false).width : 0;
    painter.DrawText(row.detail, kRowStyle, {r.left, r.top, r.right - 10, r.bottom}, side, 2, 1);
    labelRight -= detailWidth + 1 + 12;
  }
  const ui::Rect labelRect{x, r.top, std::max(labelRight, x + 10), r.bottom};
  painter.PushClip(labelRect);
  painter.DrawText(row.label, kRowStyle, labelRect, label, 0, 1);
  painter.PopClip();
}

QuickPanel::QuickPanel() {
  className = kQuickPanelClass;
  preferredWidth = kQuickMinWidth;
}

QuickPanel::~QuickPanel() = default;

std::unique_ptr<ui::Widget> QuickPanel::CreateContent(ui::Host&) {
  auto root = std::make_unique<QuickBody>();
  body = root.get();
  body->onActivate = [this](int32_t value) {
    // The copy keeps the running callback alive if it calls showMenu, which replaces onChoose.
    auto choose = onChoose;
    hideIfOwnerHidden();
    if (choose) choose(value);
  };
  return root;
}

void QuickPanel::showMenu(HWND ownerWindow, const RECT& anchor, int32_t menuKind, const std::wstring& titleText,
                          std::vector<QuickItem> items, std::function<void(int32_t)> choose) {
  // body stays null until CreateContent has run, so create comes first; on failure the earlier
  // menu's rows and callback are left as they were.
  if (!create(ownerWindow) || !body || !host) return;
  kind = menuKind;
  onChoose = std::move(choose);
  body->setItems(titleText, std::move(items));
  const float natural = std::clamp(body->naturalWidth(host->layoutContext), kQuickMinWidth, kQuickMaxWidth);
  if (natural != width) {
    width = natural;
    preferredWidth = natural;
    if (IsWindowVisible(hwnd)) place();
  }
  showAt(anchor);
  host->SetFocus(body, ui::FocusByProgram);
}

}  // namespace kelvaron
