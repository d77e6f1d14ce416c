/*
 * Builds the navigation column as a vertical box of items above an account card; each widget
 * paints itself from its own flags. A released click runs the widget's onClick, which leads to
 * Sidebar::pick: that moves the selection first and then tells onSelect. Hover runs separately, as
 * a state change retargets an animation whose value the next Paint reads. The constructor creates
 * the child widgets and keeps raw pointers to them, and setCollapsed and setAccount later push
 * paddings, visibility and text through those pointers.
 */
#include "app/main/Sidebar.h"

#include <algorithm>
#include <cmath>

#include "app/kit/AppIcon.h"
#include "app/kit/Buttons.h"
#include "app/kit/Ink.h"
#include "app/kit/TextView.h"
#include "core/base/Text.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

constexpr int kHoverMs = 120;
constexpr float kItemHeight = 40;
constexpr float kItemRadius = 10;
constexpr float kCardRadius = 12;
constexpr float kItemIconSize = 18;
constexpr float kItemIconX = 22;
constexpr float kLabelLeft = 42;
constexpr float kLabelRightGap = 36;

ui::Color selectionFill() { return mixTo(theme::palette.sidebarSurface, theme::palette.accent, 0.14f); }

// Hover fades in or out as the hovered state changes; true when it moved.
bool fadeHover(ui::Widget& w, ui::Animation& anim) {
  // When Retarget answers false, the widget is neither scheduled for animation nor repainted.
  if (!anim.Retarget(w.hovered ? 1.0f : 0.0f, ui::motionMs(kHoverMs), ui::EaseOut)) return false;
  w.StartAnimation();
  w.Invalidate();
  return true;
}

}  // namespace

std::wstring navBadgeText(int32_t badge) {
  // The empty text is also the signal by which NavItem::Paint leaves the badge out.
  if (badge < 1) return {};
  return badge >= 100 ? std::wstring(L"99+") : std::to_wstring(badge);
}

NavItem::~NavItem() = default;

ui::Size NavItem::Measure(const ui::LayoutContext&, float availableWidth) { return {availableWidth, kItemHeight}; }

int NavItem::Cursor() const { return ui::kCursorHand; }

void NavItem::OnMouseUp(const ui::MouseEvent& e) {
  // The test of onClick matters because calling an empty std::function throws.
  if (clickReleased(*this, e) && onClick) onClick();
}

void NavItem::OnStateChanged() { fadeHover(*this, hoverAnim); }

bool NavItem::IsAnimating() const { return hoverAnim.Running(); }

void NavItem::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const float w = Width();
  const ui::Rect r{0, 0, w, Height()};
  const float hover = hoverAnim.Value();
  // Selection wins over hover, so a selected item looks the same under the mouse.
  if (selected) {
    p.FillRoundRect(r, kItemRadius, selectionFill());
  } else if (hover > 0) {
    // The animation value serves as the fill's alpha, so the tint fades while its colour stays the
    // same.
    p.FillRoundRect(r, kItemRadius, mixTo(pal.sidebarSurface, pal.text, 0.05f).WithAlpha(hover));
  }
  // Collapsed, the icon is centred on the item's width: a 40 wide item puts it at 20.
  const float iconX = collapsed ? w * 0.5f : kItemIconX;
  drawIcon(p, icon, {iconX, kItemHeight / 2}, kItemIconSize, selected ? pal.accent : pal.textSecondary);
  if (!collapsed) {
    // The rectangle holds left, top, right and bottom, so a 140 wide item gives the label the span
    // from 42 to 104.
    p.DrawText(label, selected ? ui::TextStyle::Label : ui::TextStyle::Body,
               {kLabelLeft, 0, w - kLabelRightGap, kItemHeight}, selected ? pal.text : pal.textSecondary, 0, 1);
  }
  const std::wstring text = navBadgeText(badge);
  if (text.empty()) return;
  // Without text styles the measured width counts as 0, and the badge falls back to its minimum
  // width below.
  const float measured = p.styles() ? std::ceil(p.styles()->Measure(text, ui::TextStyle::Micro, 0, false).width) : 0;
  ui::Rect b;
  if (collapsed) {
    // The badge overlaps the icon's upper right but stays 2 inside the item's edge. With a width
    // of 40 and a badge of 16, x is the smaller of 22 and 23, so it spans 22 to 38.
    const float l = std::max(16.0f, measured + 8);
    const float x = std::min(w - 2 - l, iconX + 3);
    b = {x, 3, x + l, 19};
  } else {
    // The badge is anchored to the right and grows leftwards. A text 6 wide gives 18, raised to
    // 20, so in a 140 wide item it spans 110 to 130.
    const float l = std::max(measured + 12, 20.0f);
    b = {w - 10 - l, 11, w - 10, 29};
  }
  p.FillRoundRect(b, b.Height() / 2, mixTo(pal.sidebarSurface, pal.success, 0.18f));
  p.DrawText(text, ui::TextStyle::Micro, b, pal.success, 1, 1);
}

AccountCard::AccountCard() : Box(Box::Horizontal, 8, Box::Center) { padding = {7, 8, 7, 8}; }

AccountCard::~AccountCard() = default;

int AccountCard::Cursor() const { return ui::kCursorHand; }

void AccountCard::OnMouseUp(const ui::MouseEvent& e) {
  if (clickReleased(*this, e) && onClick) onClick();
}

void AccountCard::OnStateChanged() { fadeHover(*this, hoverAnim); }

bool AccountCard::IsAnimating() const { return hoverAnim.Running(); }

void AccountCard::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const ui::Rect r{0, 0, Width(), Height()};
  const float hover = std::clamp(hoverAnim.Value(), 0.0f, 1.0f);
  // The hover only shifts the mix weight, from 0.04 at rest to 0.09 when fully hovered, so an
  // unselected card always keeps a faint fill.
  p.FillRoundRect(r, kCardRadius, selected ? selectionFill() : mixTo(pal.sidebarSurface, pal.text, 0.04f + 0.05f * hover));
  p.StrokeRoundRect(r, kCardRadius, selected ? mixTo(pal.sidebarSurface, pal.accent, 0.35f) : pal.border, 1);
}

Sidebar::Sidebar() : Box(Box::Vertical, 2, Box::Stretch) {
  maxWidth = kSidebarWidth;
  padding = {12, 16, 12, 14};

  header = makeBox(this, Box::Horizontal, 6, Box::Center);
  header->padding = {2, 0, 2, 0};
  makeAppLogo(header, 26);
  title = header->Add(std::make_unique<TextView>(utf8_to_wide("澄隼 Kelvaron"), static_cast<int>(ui::TextStyle::Detail),
                                                 Ink::Text));
  title->flex = 1;
  addSpacer(this, 0, 18);

  struct Entry {
    int item;
    Icon icon;
    const char* label;
  };
  const Entry top[] = {{Remote, Icon::Monitor, "远程控制"},
                       {Devices, Icon::Devices, "我的设备"},
                       {Transfer, Icon::Folder, "文件传输"},
                       {History, Icon::Clock, "连接记录"}};
  auto addItem = [this](const Entry& e) {
    NavItem* item = Add(std::make_unique<NavItem>(e.icon, utf8_to_wide(e.label)));
    // The click handler captures this copy, because the entry it came from is gone by the time of
    // a click.
    const int index = e.item;
    item->onClick = [this, index] { pick(index); };
    items[static_cast<size_t>(index)] = item;
  };
  for (const Entry& e : top) addItem(e);
  // This flexible spacer takes the spare height, which pushes the settings item and the account
  // card to the bottom.
  addSpacer(this, 0, 0)->flex = 1;
  addItem({Settings, Icon::Settings, "设置"});
  addSpacer(this, 0, 8);

  accountCard = Add(std::make_unique<AccountCard>());
  accountCard->onClick = [this] { pick(Account); };
  avatar = makeAvatar(accountCard, 32);
  accountText = makeBox(accountCard, Box::Vertical, 1, Box::Start);
  accountText->flex = 1;
  accountName = accountText->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Label), Ink::Text));
  accountStatus =
      accountText->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
  accountStatus->wrap = true;
  // Marks the first page without a callback, since select does not call onSelect.
  select(Remote);
}

Sidebar::~Sidebar() = default;

void Sidebar::pick(int item) {
  // The marks are up to date before onSelect runs, so a handler that selects another item has the
  // last word.
  select(item);
  if (onSelect) onSelect(item);
}

void Sidebar::select(int item) {
  selected = item;
  for (size_t i = 0; i < items.size(); ++i) {
    // Slots without an item are null. Selecting Account therefore clears the mark on every item,
    // and only the card below gets one.
    if (!items[i]) continue;
    items[i]->selected = static_cast<int>(i) == item;
    items[i]->Invalidate();
  }
  if (accountCard) {
    accountCard->selected = item == Account;
    accountCard->Invalidate();
  }
}

void Sidebar::setCollapsed(bool value) {
  collapsed = value;
  maxWidth = value ? kSidebarCollapsedWidth : kSidebarWidth;
  const float side = value ? 8 : 12;
  padding = {side, 16, side, 14};
  // The left padding of 7 centres the logo in the strip: 8 outside, 7 here and half of 26 make 28,
  // half of 56.
  header->padding = {value ? 7.0f : 2.0f, 0, 2, 0};
  title->SetVisible(!value);
  for (NavItem* item : items) {
    if (!item) continue;
    item->collapsed = value;
    // The tooltip stands in for the hidden label, and is cleared again when the label returns.
    item->tooltip = value ? item->label : std::wstring();
  }
  accountText->SetVisible(!value);
  const float cardSide = value ? 8 : 7;
  accountCard->padding = {cardSide, 8, cardSide, 8};
  MarkLayoutDirty();
}

void Sidebar::setAccount(const AccountCardText& card) {
  accountName->setText(card.name);
  accountStatus->setText(card.status);
  accountStatus->ink = card.tone;
  accountStatus->SetVisible(!card.status.empty());
  avatar->text = card.letter;
  avatar->Invalidate();
  std::wstring tip = card.name;
  auto line = [&tip](const std::wstring& part) {
    // Empty parts are skipped, so the tooltip has no blank lines.
    if (!part.empty()) tip += L"\n" + part;
  };
  line(card.email);
  std::wstring status = card.status;
  std::wstring joined;
  // Line breaks in the status become full-width commas, so that it takes one tooltip line while
  // the card keeps its own breaks: two lines A and B turn into A，B.
  for (wchar_t c : status) {
    if (c == L'\n') {
      joined += L"，";
    } else {
      joined += c;
    }
  }
  line(joined);
  line(card.note);
  accountCard->tooltip = tip;
  MarkLayoutDirty();
}

void Sidebar::Paint(ui::Painter& p) {
  theme::current();
  const float w = Width();
  p.FillRect({0, 0, w, Height()}, theme::palette.sidebarSurface);
  // One device pixel in layout units, for example 0.5 at a scale of 2. The line is drawn after the
  // surface fill, which would otherwise cover it.
  const float line = 1.0f / p.scale();
  p.FillRect({w - line, 0, w, Height()}, theme::palette.border);
}

}  // namespace kelvaron
