// The session tabs, the overflow chip and the strip that lays them out.
#include "app/session/SessionTabs.h"

#include <algorithm>
#include <cmath>

#include "app/kit/Buttons.h"
#include "app/kit/Icons.h"
#include "core/base/Text.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

namespace {

constexpr float kTabHeight = 34;
constexpr float kStripHeight = 36;
constexpr float kButtonHeight = 28;
constexpr float kNewButtonWidth = 28;
constexpr float kOverflowWidth = 44;
constexpr float kCompressedTab = 104;  // a tab's share when squeezed: 112 less the overlap
constexpr float kLoneTabFloor = 52;
constexpr float kCloseMinTab = 70;
constexpr float kCloseHoverTab = 112.5f;
constexpr Icon kSessionIcon = static_cast<Icon>(24);
constexpr Icon kEndedIcon = static_cast<Icon>(85);
constexpr Icon kCrossIcon = static_cast<Icon>(120);
constexpr Icon kPlusIcon = static_cast<Icon>(83);
constexpr Icon kMergeIcon = static_cast<Icon>(29);
const wchar_t kSeparator[] = L" \u00B7 ";

// The huge width limit keeps the text from wrapping, so this is its length on one line; without
// styles it counts as 0.
float body_width(const ui::TextStyles* styles, std::wstring_view text) {
  if (!styles || text.empty()) return 0;
  return styles->Measure(text, ui::TextStyle::Body, 1e6f, false).width;
}

}  // namespace

void paintSessionTitle(ui::Painter& painter, const std::wstring& title, const ui::Rect& rect, const ui::Color& color) {
  if (rect.Empty() || title.empty()) return;
  const float whole = body_width(painter.styles(), title);
  const size_t dot = title.rfind(kSeparator);
  // Splits at the last separator, and only when the title is too long and has text before that
  // separator. In a rectangle 200 wide, a title of 300 whose tail measures 79 reserves 80 for the
  // tail, within the 120 allowed, and the head is shortened into the other 120. A longer tail
  // falls through to the plain drawing below.
  if (whole > rect.Width() && dot != std::wstring::npos && dot > 0) {
    const std::wstring tail = title.substr(dot);
    const float tailWidth = body_width(painter.styles(), tail) + 1;
    if (tailWidth <= rect.Width() * 0.6f) {
      const float split = rect.right - tailWidth;
      painter.DrawText(std::wstring_view(title).substr(0, dot), ui::TextStyle::Body,
                       {rect.left, rect.top, split, rect.bottom}, color, 0, 1);
      painter.DrawText(tail, ui::TextStyle::Body, {split, rect.top, rect.right, rect.bottom}, color, 0, 1);
      return;
    }
  }
  painter.DrawText(title, ui::TextStyle::Body, rect, color, 0, 1);
}

float sessionTabWidth(const ui::LayoutContext& context, const std::wstring& title) {
  // A text of 100 gives 165 + 16 = 181. An empty title gives 96 + 16 = 112, the same as
  // kTabMinWidth, and the widest tab is 296.
  return std::clamp(body_width(context.styles, title) + 65, 96.0f, 280.0f) + 16;
}

// ---- SessionTab

ui::Size SessionTab::Measure(const ui::LayoutContext& context, float available) {
  // Keeps the full width even when the returned size is cut to the space available.
  naturalWidth = sessionTabWidth(context, title);
  return {std::min(naturalWidth, available), kTabHeight};
}

void SessionTab::set(const std::wstring& newTitle, const std::wstring& tip, int newState, int endIcon, bool isActive,
                     bool hasUnread) {
  // The strip's overflow chip shows the unread messages of the tabs it
  // hides, and is set by the strip's layout.
  const bool relayout = newTitle != title || hasUnread != unread;
  const bool repaint = tip != tooltip || newState != state || endIcon != icon || isActive != active;
  title = newTitle;
  tooltip = tip;
  state = newState;
  icon = endIcon;
  active = isActive;
  unread = hasUnread;
  if (relayout) {
    MarkLayoutDirty();
  } else if (repaint) {
    Invalidate();
  }
}

// Painting, hover and clicks all ask here, so the cross reacts exactly where it is drawn. The
// active tab shows it from a width of 70; another tab needs the pointer over it and more than
// 112.5, so a tab squeezed to 112 has no cross to hit by mistake when selecting it. At a width of
// 181 and a height of 34 the zone runs from 145 to 167 and from 5 to 27.
ui::Rect SessionTab::closeZone() const {
  const float w = Width();
  if (w < kCloseMinTab || !(active || (hovered && w > kCloseHoverTab))) return {};
  const float cy = (Height() - 2) / 2;
  return {w - 36, cy - 11, w - 14, cy + 11};
}

// A tab is selected on the press but closed on the release; a press on the cross only arms it and
// does not select the tab.
void SessionTab::OnMouseDown(const ui::MouseEvent& e) {
  if (e.button != 0) return;
  if (closeZone().Contains({e.x, e.y})) {
    closePressed = true;
    Invalidate();
    return;
  }
  if (onSelect) onSelect();
}

void SessionTab::OnMouseMove(const ui::MouseEvent& e) {
  const bool over = closeZone().Contains({e.x, e.y});
  if (over != closeHover) {
    closeHover = over;
    Invalidate();
  }
}

void SessionTab::OnMouseUp(const ui::MouseEvent& e) {
  // The cross closes only if the press began on it and the release is still on it, so dragging
  // away cancels. The arming is dropped on each release of button 0, inside or outside. Button 2
  // closes from anywhere on the tab. The callback comes last, and nothing of the tab is used after
  // it.
  const bool armed = closePressed && e.button == 0;
  if (e.button == 0) closePressed = false;
  const ui::Point p{e.x, e.y};
  const bool inside = p.x >= 0 && p.y >= 0 && p.x < Width() && p.y < Height();
  if (!inside) {
    Invalidate();
    return;
  }
  if ((armed && closeZone().Contains(p)) || e.button == 2) if (onClose) onClose();
}

void SessionTab::OnStateChanged() {
  // A pointer that has left the tab sends it no further moves, so the cross's highlight is dropped
  // here.
  if (!hovered) closeHover = false;
  Invalidate();
}

void SessionTab::Paint(ui::Painter& painter) {
  theme::current();
  const auto& pal = theme::palette;
  const float w = Width();
  const float h = Height();
  const float y0 = (h - 2) / 2;
  if (active) {
    // The raised tab with its top corners rounded and its foot flaring into the bar.
    painter.FillRoundRect({8, 0, w - 8, h + 8}, 8, pal.surface);
    // The flare is made by covering: a square of surface colour goes beside each foot, then a
    // background circle of radius 10 hides all but its inner lower corner. The circles must follow
    // the squares. They reach past the tab's own bounds, into its neighbours.
    painter.FillRect({-2, h - 10, 8, h}, pal.surface);
    painter.FillRect({w - 8, h - 10, w + 2, h}, pal.surface);
    painter.FillCircle({-2, h - 10}, 10, pal.windowBackground);
    painter.FillCircle({w + 2, h - 10}, 10, pal.windowBackground);
    if (light_theme) painter.StrokeRoundRect({8, 0, w - 8, h + 8}, 8, pal.border, painter.PixelWidth(1));
  } else if (hovered) {
    painter.FillRoundRect({8, y0 - 16, w - 8, y0 + 16}, 10, theme::mixOpaque(pal.windowBackground, pal.text, 0.93f));
  }
  ui::Color ink = active ? pal.text : pal.textSecondary;
  ui::Color iconInk = ink;
  Icon glyph = kSessionIcon;
  if (state == kTabConnecting || state == kTabReconnecting) {
    iconInk = pal.warning;
  } else if (state == kTabEnded) {
    // 125, the field's initial value, is drawn as kEndedIcon; another value is used as the icon
    // itself.
    glyph = icon == 125 ? kEndedIcon : static_cast<Icon>(icon);
    ink = active ? pal.textSecondary : theme::mixOpaque(pal.textSecondary, pal.windowBackground, 0.6f);
    iconInk = ink;
  }
  drawIcon(painter, glyph, {26, y0}, 16, iconInk);
  if (unread) painter.FillCircle({33, y0 - 7}, 3.5f, pal.danger);
  const ui::Rect zone = closeZone();
  const float textEnd = zone.Empty() ? w - 18 : w - 38;
  // The title starts at 41 and is left out when hardly any room remains. A lone tab squeezed to 52
  // would end its text at 34, so it shows just the icon.
  if (textEnd > 45) paintSessionTitle(painter, title, {41, y0 - 16, textEnd, y0 + 16}, ink);
  if (!zone.Empty()) {
    if (closeHover) painter.FillRoundRect(zone.Inflate(-2), 6, pal.text.WithAlpha(0.10f));
    drawIcon(painter, kCrossIcon, {(zone.left + zone.right) / 2, (zone.top + zone.bottom) / 2}, 12,
             closeHover ? pal.text : pal.textSecondary);
  }
}

// ---- TabOverflow

ui::Size TabOverflow::Measure(const ui::LayoutContext&, float available) {
  return {std::min(kOverflowWidth, available), kButtonHeight};
}

void TabOverflow::setCount(int hiddenTabs, bool anyUnread) {
  // The tooltip test lets the first call through even when its values equal the initial ones,
  // since the tooltip has not been built yet. The method runs inside the strip's Layout and the
  // chip's width is fixed, so it repaints without asking for another layout.
  if (hiddenTabs == hidden && anyUnread == unread && !tooltip.empty()) return;
  hidden = hiddenTabs;
  unread = anyUnread;
  tooltip = format_text(utf8_to_wide(unread ? "另有 %1 个会话（有新消息）" : "另有 %1 个会话"), {std::to_wstring(hidden)});
  Invalidate();
}

void TabOverflow::OnMouseUp(const ui::MouseEvent& e) {
  if (e.button == 0 && e.x >= 0 && e.y >= 0 && e.x < Width() && e.y < Height()) if (onClick) onClick();
}

void TabOverflow::Paint(ui::Painter& painter) {
  theme::current();
  const auto& pal = theme::palette;
  const float w = Width();
  const float h = Height();
  if (hovered) painter.FillRoundRect({0, 0, w, h}, 8, pal.text.WithAlpha(pressed ? 0.12f : 0.08f));
  const ui::Color ink = hovered ? pal.text : pal.textSecondary;
  painter.DrawText(L"+" + std::to_wstring(hidden), ui::TextStyle::Body, {4, 0, w - 15, h}, ink, 1, 1);
  painter.DrawChevron({w - 10, h / 2 + 0.5f}, 3, 0, pal.textSecondary, 1.3f);
  if (unread) painter.FillCircle({w - 5, 6}, 3.5f, pal.danger);
}

// ---- TabStrip

TabStrip::TabStrip(int poolSize) {
  // The pool is created once and tabs are only shown or hidden later. The vector holds plain
  // pointers to widgets handed over to Add.
  for (int i = 0; i < poolSize; ++i) {
    SessionTab* tab = Add(std::make_unique<SessionTab>());
    tab->SetVisible(false);
    tabs.push_back(tab);
  }
  overflow = Add(std::make_unique<TabOverflow>());
  overflow->SetVisible(false);
  newButton = Add(std::make_unique<IconTool>(kPlusIcon, IconTool::Toolbar, kNewButtonWidth));
  mergeButton = Add(std::make_unique<ActionButton>(utf8_to_wide("并回"), ActionButton::Ghost, kMergeIcon, kNoIcon));
  mergeButton->height = kButtonHeight;
  mergeButton->focusable = false;
  mergeButton->SetVisible(false);
}

ui::Size TabStrip::Measure(const ui::LayoutContext&, float available) { return {available, kStripHeight}; }

void TabStrip::setCount(int tabsInUse, int activeIndex) {
  // The count is limited to the pool, but the active index is stored as given; Layout checks its
  // range before using it.
  const int n = std::clamp(tabsInUse, 0, static_cast<int>(tabs.size()));
  if (n == count && activeIndex == active) return;
  count = n;
  active = activeIndex;
  MarkLayoutDirty();
}

float TabStrip::trailingWidth(const ui::LayoutContext& context) {
  return detached ? mergeButton->Measure(context, 1e6f).width : kNewButtonWidth;
}

float TabStrip::naturalTabsWidth(const ui::LayoutContext& context) {
  if (count <= 0) return 0;
  // Widths of 181 and 112 give 8 + 173 + 104 = 285, which is their sum less one overlap.
  float c = kTabOverlap;
  for (int i = 0; i < count; ++i) c += tabs[static_cast<size_t>(i)]->Measure(context, 1e6f).width - kTabOverlap;
  return c;
}

void TabStrip::Layout(const ui::LayoutContext& context) {
  const float a = trailingWidth(context);
  // The room for tabs and chip: the strip less the trailing button and the gap of 2 before it.
  const float b = Width() - (a + 2);
  const int n = count;
  std::vector<float> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = tabs[static_cast<size_t>(i)]->Measure(context, 1e6f).width;
  int d = n;
  float e = 0;
  // When all tabs fit, the share is set so high that each keeps its natural width.
  if (n > 0 && naturalTabsWidth(context) <= b) {
    first = 0;
    e = 1e6f;
  } else if (n > 0) {
    // Without tabs there is nothing to share (and nothing to divide by).
    e = (b - kTabOverlap) / static_cast<float>(n) + kTabOverlap;
    // Equal shares are tried first: with b = 600, four tabs get 592 / 4 + 8 = 156 each. Ten would
    // get 67.2, below the minimum of 112, so some are hidden behind the chip. A single tab is
    // never hidden.
    if (e < kTabMinWidth && n > 1) {
      // Sets aside 46 for the chip with its gap and 8 for the overlap added back at the end. From
      // 600 this leaves 546, which holds 5 tabs of 546 / 5 + 8 = 117.2.
      const float f = b - 46 - 8;
      // At least one tab stays visible and at least one is hidden; the range is valid because n is
      // above 1 here.
      d = std::clamp(static_cast<int>(std::floor(f / kCompressedTab)), 1, n - 1);
      // first is kept between layouts, so the visible run moves only as far as the active tab
      // requires. With 10 tabs, 5 visible from 0 and tab 7 active, it becomes 3 and shows tabs 3
      // to 7.
      first = std::clamp(first, 0, n - d);
      if (active >= 0 && active < n) {
        if (active < first) first = active;
        if (active >= first + d) first = active - d + 1;
      }
      e = f / static_cast<float>(d) + kTabOverlap;
    } else {
      first = 0;
    }
  } else {
    first = 0;
  }
  // A tab laid out alone may shrink to 52; several together never go below 112 unless their
  // natural width is smaller.
  const float floor = d < 2 ? kLoneTabFloor : kTabMinWidth;
  float x = 0;
  shown = 0;
  for (int i = 0; i < static_cast<int>(tabs.size()); ++i) {
    SessionTab* tab = tabs[static_cast<size_t>(i)];
    const bool show = i < n && i >= first && i < first + d;
    if (!show) {
      if (tab->visible) tab->SetVisible(false);
      // Keyboard focus must not stay in a tab that is no longer shown; this also covers pool tabs
      // beyond the count.
      tab->ReleaseFocusWithin();
      continue;
    }
    if (!tab->visible) tab->SetVisible(true);
    // The share is an upper limit: at 117.2 a tab of 181 is cut, while one of 112 keeps its width
    // and the rest moves up.
    const float width = std::min(w[static_cast<size_t>(i)], std::max(e, floor));
    tab->bounds = {x, 2, x + width, Height()};
    x += width - kTabOverlap;
    ++shown;
  }
  // Each step took off an overlap, also after the last tab; adding it back makes x the last tab's
  // right edge.
  if (shown > 0) x += kTabOverlap;
  const float midTop = (Height() - kButtonHeight) / 2;
  if (shown < n) {
    bool unread = false;
    for (int i = 0; i < n; ++i) {
      // Only hidden tabs count, as a visible one draws its own dot.
      if ((i < first || i >= first + d) && tabs[static_cast<size_t>(i)]->unread) unread = true;
    }
    overflow->SetVisible(true);
    overflow->setCount(n - shown, unread);
    overflow->bounds = {x + 2, midTop, x + 2 + kOverflowWidth, midTop + kButtonHeight};
    x += 46;
  } else if (overflow->visible) {
    overflow->SetVisible(false);
  }
  // Only the button in use is placed. Layout does not change the visibility of either, so that has
  // to be switched together with detached. Without tabs x is 0 and the button stands at 2.
  ui::Widget* trailing = detached ? static_cast<ui::Widget*>(mergeButton) : newButton;
  trailing->bounds = {x + 2, midTop, x + 2 + a, midTop + kButtonHeight};
  trailing->Layout(context);
}

}  // namespace kelvaron
