/*
 * Shows the sessions as rows under day headers and handles moving, choosing and opening them. The
 * list, not the row, takes the focus and keeps the current row as an index; rows pass clicks and
 * menu requests to it and read its state back when they paint. What a choice does is left to
 * onActivate and menuFor, both of which may be unset. Rows are rebuilt rather than updated, so a
 * row pointer is good only until the next clear().
 */
#include "app/pages/HistoryList.h"

#include <algorithm>

#include "app/kit/Buttons.h"
#include "app/kit/Page.h"
#include "app/kit/TextView.h"
#include "app/shell/TextFormat.h"
#include "ui/controls/Button.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

constexpr float kRowMinHeight = 46;
constexpr float kResultWidth = 80;
constexpr float kTimeWidth = 140;
constexpr float kActionWidth = 88;
constexpr float kMenuAnchorX = 46;
constexpr float kMenuAnchorLift = 4;

// A column at least `width` wide with its children at its left.
Box* fixedColumn(ui::Widget* parent, float width) {
  Box* column = makeBox(parent, Box::Vertical, 0, Box::Start);
  // The spacer without height holds the column open, so the columns of different rows line up even
  // when one, such as the action column, has nothing else in it.
  addSpacer(column, width, 0);
  return column;
}

TextView* addText(ui::Widget* parent, const std::wstring& text, ui::TextStyle style, int ink) {
  return parent->Add(std::make_unique<TextView>(text, static_cast<int>(style), ink));
}

}  // namespace

HistoryList::HistoryList() : Box(Vertical, 0, Stretch) {}

HistoryList::~HistoryList() = default;

void HistoryList::clear() {
  // `rows` only points at the children, so both must go together. Emptied first, it makes
  // currentRow() return null while the widgets are being removed.
  rows.clear();
  ClearChildren();
  firstInGroup = true;
}

void HistoryList::addDayHeader(const std::wstring& text) {
  if (!children.empty()) addSpacer(this, 0, 10);
  addHint(this, text);
  addSpacer(this, 0, 2);
  // The next row is the first below this header and draws no dividing line.
  firstInGroup = true;
}

HistoryRow* HistoryList::addRow(const HistoryEntry& entry) {
  HistoryRow* row = Add(std::make_unique<HistoryRow>(this, entry, firstInGroup));
  firstInGroup = false;
  rows.push_back(row);
  return row;
}

bool HistoryList::focused() const {
  const ui::Host* h = FindHost();
  return h && h->focus == this;
}

HistoryRow* HistoryList::currentRow() const {
  // The range test covers -1 as well as an index kept across clear() that no longer has a row.
  return current >= 0 && current < static_cast<int>(rows.size()) ? rows[current] : nullptr;
}

void HistoryList::setCurrent(int index) {
  // The old row has to be found before the index changes. Both rows need painting because each
  // draws its own highlight.
  if (HistoryRow* old = currentRow()) old->Invalidate();
  current = index;
  if (HistoryRow* now = currentRow()) now->Invalidate();
}

void HistoryList::select(HistoryRow* row) {
  const auto it = std::find(rows.begin(), rows.end(), row);
  if (it == rows.end()) return;
  setCurrent(static_cast<int>(it - rows.begin()));
  if (ui::Host* h = FindHost()) h->SetFocus(this, ui::FocusByMouse);
}

void HistoryList::activate(HistoryRow* row) {
  // Null is allowed: Enter passes currentRow() even when there is none.
  if (row && onActivate) onActivate(row->entry);
}

void HistoryList::showMenu(HistoryRow* row, const ui::ContextMenuEvent* event, ui::Widget* anchor) {
  if (!row || !menuFor) return;
  std::vector<ui::MenuItem> items = menuFor(row->entry);
  ui::Host* h = FindHost();
  if (items.empty() || !h) return;
  if (event) {
    h->ShowMenu(std::move(items), event->x, event->y, this, event->fromKeyboard);
  } else {
    ui::Widget* under = anchor ? anchor : row;
    h->ShowMenuBelow(std::move(items), under->AbsoluteRect(), under, false);
  }
}

bool HistoryList::OnKeyDown(const ui::KeyEvent& e) {
  if (rows.empty() || e.ctrl || e.alt) return false;
  const int count = static_cast<int>(rows.size());
  // No current row counts as standing on row 0, so Up then makes row 0 current.
  const int from = std::max(current, 0);
  int to = from;
  switch (e.vk) {
    case VK_RETURN: activate(currentRow()); return true;
    case VK_PRIOR: to = from - kHistoryPageStep; break;
    case VK_NEXT: to = from + kHistoryPageStep; break;
    case VK_END: to = count - 1; break;
    case VK_HOME: to = 0; break;
    case VK_UP: to = from - 1; break;
    case VK_DOWN: to = from + 1; break;
    default: return false;
  }
  // With ten rows and row 5 current, Page Down asks for 13 and gets 9.
  to = std::clamp(to, 0, count - 1);
  // At either end the key is reported as not handled.
  if (to == current) return false;
  setCurrent(to);
  if (ui::Host* h = FindHost()) {
    // HistoryPage::RevealRect looks at the current row and at the list's focus, so both are set
    // before the row is revealed.
    h->SetFocus(this, ui::FocusByKeyboard);
    h->RevealWidget(rows[to]);
  }
  return true;
}

void HistoryList::OnFocusChanged(bool focused) {
  // Focus with no current row would show nothing, so the first row becomes current.
  if (focused && current < 0 && !rows.empty()) setCurrent(0);
  // Runs on losing the focus too, since the highlight depends on it.
  if (HistoryRow* row = currentRow()) row->Invalidate();
}

bool HistoryList::OnContextMenu(const ui::ContextMenuEvent& e) {
  // Menu requests by mouse are answered by the row under the pointer, which in turn declines those
  // from the keyboard.
  if (!e.fromKeyboard) return false;
  showMenu(currentRow(), &e, nullptr);
  return true;
}

ui::Point HistoryList::ContextMenuAnchor() const {
  if (const HistoryRow* row = currentRow()) {
    const ui::Rect r = row->AbsoluteRect();
    // A point just above the row's lower edge, so the menu opens over the row it belongs to.
    return {r.left + kMenuAnchorX, r.bottom - kMenuAnchorLift};
  }
  const ui::Rect r = AbsoluteRect();
  return {r.left, r.bottom};
}

HistoryRow::HistoryRow(HistoryList* owner, const HistoryEntry& rowEntry, bool firstInGroup)
    : Box(Horizontal, 10, Center), list(owner), entry(rowEntry), first(firstInGroup) {
  minHeight = kRowMinHeight;
  // The entry is const, so one text serves all three tooltips for the row's whole life.
  const std::wstring detail = entryDetailText(entry);
  makeIconTile(this, entry.outgoing ? Icon::ArrowUpRight : Icon::ArrowDownLeft, 36);

  Box* names = makeBox(this, Vertical, 1, Start);
  names->flex = 1;
  names->tooltip = detail;
  addText(names, entry.displayName, ui::TextStyle::Label, Ink::Text);
  addText(names, entryDirectionText(entry), ui::TextStyle::Caption, Ink::Secondary);

  Box* result = fixedColumn(this, kResultWidth);
  result->tooltip = detail;
  Pill* pill = result->Add(std::make_unique<Pill>(resultText(entry), resultTone(entry), true));
  pill->compact = true;

  Box* time = fixedColumn(this, kTimeWidth);
  time->tooltip = detail;
  const bool apart = bytesOnSecondLine(entry);
  addText(time, entryMetaText(entry, apart), ui::TextStyle::Caption, Ink::Secondary);
  if (apart) addText(time, format_bytes(entry.bytes), ui::TextStyle::Caption, Ink::Muted);

  Box* action = fixedColumn(this, kActionWidth);
  // makeHistoryEntry sets canReconnect only for outgoing entries and blocked only for incoming
  // ones, so the two cases do not compete.
  if (entry.canReconnect) {
    ActionButton* again = action->Add(std::make_unique<ActionButton>(L"再次连接", ActionButton::Tinted, kNoIcon, kNoIcon));
    again->height = 28;
    // The focus belongs to the list; its Enter key does the same as this button.
    again->focusable = false;
    again->onClick = [this] { list->activate(this); };
  } else if (entry.blocked) {
    Pill* blockedPill = action->Add(std::make_unique<Pill>(L"黑名单", Pill::Danger, true));
    blockedPill->compact = true;
    blockedPill->tooltip = L"黑名单中的设备无法连接";
  }

  moreTool = Add(std::make_unique<IconTool>(Icon::MoreHorizontal, IconTool::Toolbar, 28));
  moreTool->tooltip = L"更多操作";
  moreTool->onClick = [this] {
    // The row is made current first, so the highlight shows whose menu is open.
    list->select(this);
    list->showMenu(this, nullptr, moreTool);
  };
}

void HistoryRow::Paint(ui::Painter& p) {
  theme::current();
  const float w = Width();
  const float h = Height();
  // Without the focus the current row looks like the others.
  const bool isCurrent = list->currentRow() == this && list->focused();
  if (isCurrent || hovered) {
    const float share = isCurrent ? 0.055f : 0.03f;
    // The fill reaches 8 beyond the row on both sides and the focus ring 10; InvalidateMargin's 12
    // covers both, so widening either means checking it.
    p.FillRoundRect({-8, 3, w + 8, h - 3}, 8, theme::mix(theme::palette.surface, theme::palette.text, share));
  }
  // One device pixel high: at scale 1.5 that is about 0.67 units.
  if (!first) p.FillRect({0, 0, w, 1 / p.scale()}, theme::palette.border);
  if (isCurrent) {
    const ui::Host* host = FindHost();
    // The toolkit's ring lies 4 outside the rectangle it is given: this one
    // runs from (-10, 1) to (w + 10, h - 1) with radius 10.
    if (host && host->focusVisible) p.DrawFocusRing({-6, 5, w + 6, h - 5}, 6);
  }
}

void HistoryRow::OnMouseDown(const ui::MouseEvent& e) {
  if (e.button != 0) return;
  list->select(this);
  // The second press only arms the action and the release carries it out, so dragging off the row
  // before letting go cancels it.
  doubleClickPending = e.clicks >= 2;
}

void HistoryRow::OnMouseUp(const ui::MouseEvent& e) {
  const bool inside = e.x >= 0 && e.x < Width() && e.y >= 0 && e.y < Height();
  const bool activate = e.button == 0 && doubleClickPending && inside;
  // Cleared before activating, so no state is left over for the next click.
  doubleClickPending = false;
  if (activate) list->activate(this);
}

// No release may follow, and a later one must not count as the end of this double click.
void HistoryRow::OnCaptureLost() { doubleClickPending = false; }

bool HistoryRow::OnContextMenu(const ui::ContextMenuEvent& e) {
  if (e.fromKeyboard) return false;
  list->select(this);
  list->showMenu(this, &e, nullptr);
  return true;
}

}  // namespace kelvaron
