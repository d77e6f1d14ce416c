// The row table's state: columns and their layout, rows kept by key across
// refreshes, the hit tests, the fitted-text cache and the tooltip text.
#include "app/kit/RowTable.h"

#include <algorithm>
#include <cmath>

#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/widget/Host.h"

namespace kelvaron {

// The scroll bar keeps a raw pointer back to this table, so the table has to stay at one address
// for as long as it lives.
RowTable::RowTable() { scrollBar.owner = this; }

RowTable::~RowTable() = default;

// The cache has to go because its keys hold the column index and not the style or fit function, so
// old entries would answer for the new columns. columnLeft and columnWidth keep their old sizes
// until the next Layout, which is why headerAt and the painting loops bound their index by
// columnWidth.size() as well.
void RowTable::setColumns(std::vector<Column> value) {
  columns = std::move(value);
  fitCache.clear();
  MarkLayoutDirty();
}

void RowTable::setEmpty(Icon icon, std::wstring title, std::wstring hint) {
  emptyIcon = icon;
  emptyTitle = std::move(title);
  emptyHint = std::move(hint);
  Invalidate();
}

// Works in two phases: the state is first copied out as keys and ids, since the old rows are gone
// after the move, and is then mapped back onto indexes in one pass over the new rows. Rows that
// share a key all regain the check and selection of that key, while focus and press go to the last
// match. No selection callback is made here.
void RowTable::setRows(std::vector<Row> value) {
  const int oldCount = static_cast<int>(rows.size());
  auto keyOf = [this](int i) -> const std::wstring* {
    return i >= 0 && i < static_cast<int>(rows.size()) ? &rows[static_cast<size_t>(i)].key : nullptr;
  };
  std::set<std::wstring> checkedKeys;
  std::set<std::wstring> selectedKeys;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (checked[i]) checkedKeys.insert(rows[i].key);
  }
  for (int i : selection) {
    if (const std::wstring* k = keyOf(i)) selectedKeys.insert(*k);
  }
  const std::wstring* fk = keyOf(focusRow);
  const std::wstring focusKey = fk ? *fk : std::wstring();
  const std::wstring* hk = keyOf(hoveredRow);
  const bool hadHoverKey = hk != nullptr;
  const std::wstring hoverKey = hk ? *hk : std::wstring();
  const std::wstring* pk = keyOf(pressedRow);
  // A press survives by key, position and action id together. If the button at that position now
  // has another id, the press is dropped, so the release cannot fire a different action from the
  // one pressed.
  const bool hadPress = pk && pressedAction >= 0 &&
                        pressedAction < static_cast<int>(rows[static_cast<size_t>(pressedRow)].actions.size());
  const std::wstring pressKey = hadPress ? *pk : std::wstring();
  const int pressIndex = pressedAction;
  const int pressId = hadPress ? rows[static_cast<size_t>(pressedRow)].actions[static_cast<size_t>(pressIndex)].id : 0;

  rows = std::move(value);
  checked.assign(rows.size(), 0);
  selection.clear();
  pressedRow = pressedAction = focusRow = -1;
  hasIcons = false;
  for (size_t n = 0; n < rows.size(); ++n) {
    const Row& r = rows[n];
    const int i = static_cast<int>(n);
    if (checkedKeys.count(r.key)) checked[n] = 1;
    if (selectedKeys.count(r.key)) selection.insert(i);
    // An empty key stands for no focus here, so a focused row whose key is empty loses the focus
    // on a refresh.
    if (!focusKey.empty() && r.key == focusKey) focusRow = i;
    if (r.icon != kNoIcon) hasIcons = true;
    if (hadPress && r.key == pressKey && pressIndex < static_cast<int>(r.actions.size()) &&
        r.actions[static_cast<size_t>(pressIndex)].id == pressId) {
      pressedRow = i;
      pressedAction = pressIndex;
    }
  }
  const int count = static_cast<int>(rows.size());
  // The anchor is not matched by its own key. It restarts at the surviving focus row, or at -1
  // when that row is gone, and a Shift click then acts as a plain one.
  anchorRow = focusRow;
  previousHoveredRow = -1;
  if (hoveredRow >= count) hoveredRow = -1;
  // hoveredRow keeps its index because the pointer has not moved; what lies under it may have. The
  // test for a negative row comes first and keeps rows from being indexed with -1.
  if (hoveredRow < 0 || hoveredAction >= static_cast<int>(rows[static_cast<size_t>(hoveredRow)].actions.size())) {
    hoveredAction = -1;
  }

  const std::wstring* nk = keyOf(hoveredRow);
  // The tooltip delay starts over when a different key, or no row, has come under the pointer.
  // With the same key the text is replaced in place, so frequent refreshes do not hold the tooltip
  // back.
  if (hadHoverKey != (nk != nullptr) || (nk && *nk != hoverKey)) {
    requestTooltip();
  } else if (!tooltipPending) {
    tooltip = hoverText();
  }
  // With the same number of rows the content height and scroll range stay the same, so a repaint
  // is enough.
  if (count == oldCount) {
    Invalidate();
  } else {
    MarkLayoutDirty();
  }
}

std::vector<int> RowTable::selectedRows() const {
  std::vector<int> out;
  for (size_t i = 0; i < checked.size(); ++i) {
    if (checked[i]) out.push_back(static_cast<int>(i));
  }
  // Checks outrank the selection: with row 1 checked and rows 4 and 5 selected the result is {1}.
  // Code that wants the selection to count has to clear the checks first, as OnContextMenu does.
  if (!out.empty()) return out;
  return {selection.begin(), selection.end()};
}

// The result refers into the cache and a later call may clear it, so use it before calling again.
// Keys look like "2|120|text"; the numbers come first, so a bar inside the text cannot make two
// keys collide. The width is floored, which lets 120.2 and 120.7 share one entry and keeps the
// fitted text within either.
const std::wstring& RowTable::Fitted(ui::Painter& painter, int c, const std::wstring& text, float w) {
  const float width = std::floor(w);
  std::wstring key = std::to_wstring(c);
  key += L'|';
  key += std::to_wstring(static_cast<long long>(width));
  key += L'|';
  key += text;
  if (auto it = fitCache.find(key); it != fitCache.end()) return it->second;
  // The whole cache is dropped at the limit instead of tracking which entries are old. Visible
  // cells fill it again on the next paint.
  if (fitCache.size() >= kRowFitCacheLimit) fitCache.clear();
  const Column* column = c >= 0 && c < static_cast<int>(columns.size()) ? &columns[static_cast<size_t>(c)] : nullptr;
  const ui::TextStyle style = static_cast<ui::TextStyle>(column ? column->style : 0);
  const ui::TextStyles* styles = painter.styles();
  auto fits = [styles, style, width](const std::wstring& candidate) {
    if (!styles) return true;
    return std::ceil(styles->Measure(candidate, style, ui::kUnboundedText, false).width) <= width;
  };
  std::wstring result = (fits(text) || !column || !column->fit) ? text : column->fit(text, fits);
  return fitCache.emplace(std::move(key), std::move(result)).first->second;
}

ui::Size RowTable::Measure(const ui::LayoutContext&, float availableWidth) {
  return {availableWidth, static_cast<float>(visibleRows) * rowHeight + kRowHeaderHeight};
}

bool RowTable::barShows() const { return scrollBar.Active(); }

float RowTable::maxScroll() const {
  return std::max(0.0f, static_cast<float>(rows.size()) * rowHeight - (Height() - kRowHeaderHeight));
}

// The scroll bar's geometry is set before layoutColumns, which reads it through usableWidth to
// learn how much width the bar takes.
void RowTable::Layout(const ui::LayoutContext&) {
  scrollBar.track = {Width() - ui::kScrollTrackWidth, kRowHeaderHeight, Width(), Height()};
  scrollBar.viewSize = Height() - kRowHeaderHeight;
  scrollBar.contentSize = static_cast<float>(rows.size()) * rowHeight;
  const float max = std::max(0.0f, scrollBar.contentSize - scrollBar.viewSize);
  // Both the current offset and the target are checked, as an animation still running towards an
  // old target would otherwise end beyond the last row.
  if (scrollAnim.Value() > max || scrollAnim.to > max) scrollAnim.Set(max);
  layoutColumns();
}

float RowTable::usableWidth() const { return barShows() ? scrollBar.track.left : Width(); }

// Hides columns one per pass until the minimum widths fit the free width or nothing more may be
// hidden, then places the rest from left to right. On a tie in hidePriority the leftmost column
// goes first. Flexible columns can still end up below minWidth once no candidate is left.
void RowTable::layoutColumns() {
  const float x0 = 8 + (checkColumn ? kRowCheckWidth : 0);
  const float usable = usableWidth();
  // Two slots take 2 * 28 + 8 = 64 at the right edge, whether or not a given row has actions, so
  // the columns line up in all rows.
  const float actionArea = actionSlots >= 1 ? static_cast<float>(actionSlots) * kRowActionPitch + 8 : 0;
  const size_t n = columns.size();
  std::vector<bool> hidden(n, false);
  float free = 0;
  float weights = 0;
  for (;;) {
    float fixed = 0;
    float minimum = 0;
    weights = 0;
    int candidate = -1;
    for (size_t i = 0; i < n; ++i) {
      if (hidden[i]) continue;
      const Column& col = columns[i];
      if (col.width > 0) {
        fixed += col.width;
      } else {
        weights += col.weight > 0 ? col.weight : 1;
      }
      minimum += col.minWidth;
      if (col.hidePriority > 0 &&
          (candidate < 0 || col.hidePriority < columns[static_cast<size_t>(candidate)].hidePriority)) {
        candidate = static_cast<int>(i);
      }
    }
    free = std::max(0.0f, usable - actionArea - x0 - fixed);
    if (minimum <= free || candidate < 0) break;
    hidden[static_cast<size_t>(candidate)] = true;
  }
  columnLeft.assign(n, 0);
  columnWidth.assign(n, 0);
  float x = x0;
  for (size_t i = 0; i < n; ++i) {
    const Column& col = columns[i];
    float w = 0;
    if (hidden[i]) {
      w = 0;
    } else if (col.width > 0) {
      w = col.width;
    } else if (weights > 0) {
      // With 300 free and weights 2 and 1 the columns get 200 and 100.
      w = (col.weight > 0 ? col.weight : 1) * free / weights;
    }
    columnLeft[i] = x;
    columnWidth[i] = w;
    x += w;
  }
}

int RowTable::rowAt(ui::Point p) const {
  if (p.y < kRowHeaderHeight || p.y >= Height() || p.x < 0 || p.x >= usableWidth()) return -1;
  // With an offset of 16 and rows 32 high, y = 94 gives (16 + 94 - 30) / 32 = 2.5, which is row 2.
  const int row = static_cast<int>(std::floor((scrollAnim.Value() + p.y - kRowHeaderHeight) / rowHeight));
  return row >= 0 && row < static_cast<int>(rows.size()) ? row : -1;
}

int RowTable::headerAt(ui::Point p) const {
  if (p.y < 0 || p.y >= kRowHeaderHeight) return -1;
  // The box answers over 4 to 36, wider than the 12 to 28 it is painted at. Checks in rows use the
  // same range in OnMouseDown.
  if (checkColumn && selectAllBox && p.x >= 4 && p.x < 36) return -2;
  if (!onHeaderClick || columns.empty()) return -1;
  for (size_t i = 0; i < columns.size() && i < columnWidth.size(); ++i) {
    if (columns[i].sortable && p.x >= columnLeft[i] && p.x < columnLeft[i] + columnWidth[i]) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Buttons are placed from the left of the reserved area: with 400 usable and two slots they start
// at 340 and 368. Painting and actionAt both use this rectangle, so a change here moves the
// picture and the hit area together.
ui::Rect RowTable::actionRect(int row, int k) const {
  const float area = actionSlots >= 1 ? static_cast<float>(actionSlots) * kRowActionPitch + 8 : 0;
  const float left = usableWidth() - area + 4 + kRowActionPitch * static_cast<float>(k);
  const float top = (rowHeight - kRowActionHeight) / 2 + static_cast<float>(row) * rowHeight + kRowHeaderHeight -
                    scrollAnim.Value();
  return {left, top, left + kRowActionWidth, top + kRowActionHeight};
}

int RowTable::actionAt(int row, ui::Point p) const {
  if (row < 0 || row >= static_cast<int>(rows.size())) return -1;
  const size_t count = rows[static_cast<size_t>(row)].actions.size();
  for (size_t k = 0; k < count; ++k) {
    if (actionRect(row, static_cast<int>(k)).Contains(p)) return static_cast<int>(k);
  }
  return -1;
}

std::wstring RowTable::hoverText() const {
  if (hoveredHeader == -2) {
    // all_of holds for an empty list, hence the separate test for rows.
    const bool all = !rows.empty() && std::all_of(checked.begin(), checked.end(), [](uint8_t c) { return c != 0; });
    return all ? L"全不选" : L"全选";
  }
  if (hoveredHeader >= 0 && hoveredHeader < static_cast<int>(columns.size())) {
    if (hoveredHeader == sortColumn) return L"反向排序";
    return L"按" + columns[static_cast<size_t>(hoveredHeader)].title + L"排序";
  }
  if (hoveredRow >= 0 && hoveredRow < static_cast<int>(rows.size())) {
    const Row& r = rows[static_cast<size_t>(hoveredRow)];
    if (hoveredAction >= 0 && hoveredAction < static_cast<int>(r.actions.size())) {
      return r.actions[static_cast<size_t>(hoveredAction)].tooltip;
    }
    return r.tooltip;
  }
  return {};
}

// The toolkit starts its tooltip delay when the pointer reaches a widget with
// a text; emptying the text and re-running the hover once the new text is set
// starts that delay over, so a stale text never shows over another row.
void RowTable::requestTooltip() {
  tooltip.clear();
  tooltipPending = true;
  ScheduleTimer(0);
}

void RowTable::OnTimer() {
  // The request may have been withdrawn since the timer was set: OnStateChanged clears the flag
  // when the pointer leaves the table.
  if (!tooltipPending) return;
  tooltipPending = false;
  ui::Host* h = FindHost();
  if (h) h->RefreshHover();
  tooltip = hoverText();
  if (h) h->RefreshHover();
}

bool RowTable::IsAnimating() const {
  return scrollAnim.Running() || hoverIn.Running() || hoverOut.Running() || headerHover.Running();
}

}  // namespace kelvaron
