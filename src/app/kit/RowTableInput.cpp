// The row table's input: the selection model (click, Ctrl, Shift, Ctrl+A,
// check marks), keyboard navigation, row actions fired on release, header
// clicks and the select-all box, wheel and scroll bar scrolling, row hover
// fades, the context menu and its keyboard anchor.
#include <algorithm>
#include <cmath>

#include "app/kit/RowTable.h"
#include "ui/widget/Host.h"

namespace kelvaron {

void RowTable::selectionChanged() {
  if (onSelectionChanged) onSelectionChanged();
}

// The scroll bar is asked first because it overlays the rows. A press on an action button leaves
// selection and focus as they are and waits for OnMouseUp, while a press elsewhere on a row takes
// effect at once.
void RowTable::OnMouseDown(const ui::MouseEvent& e) {
  const ui::Point p{e.x, e.y};
  const float pos = scrollAnim.Value();
  if (scrollBar.StartDrag(p, pos)) {
    Invalidate();
    return;
  }
  if (const int direction = scrollBar.PageDirection(p, pos)) {
    // A page is a whole number of rows: a 200 high view with rows of 32 moves by 192. The step is
    // added to the target and not to the current offset, so quick clicks add up while the
    // animation runs.
    const float page = std::floor((Height() - kRowHeaderHeight) / rowHeight) * rowHeight;
    scrollTo(scrollAnim.to + static_cast<float>(direction) * page, true);
    return;
  }
  if (e.button != 0) return;
  pressedHeader = headerAt(p);
  if (pressedHeader == -1 && e.y >= kRowHeaderHeight) {
    const int row = rowAt(p);
    pressedRow = row;
    pressedAction = -1;
    if (row < 0) {
      if (!e.ctrl && !selection.empty()) {
        selection.clear();
        Invalidate();
        selectionChanged();
      }
    } else if (const int action = actionAt(row, p); action >= 0) {
      pressedAction = action;
    } else {
      focusRow = row;
      // A press on the check mark changes the check and leaves the selection alone. It returns
      // here so that a double click on the box does not activate the row.
      if (checkColumn && e.x >= 4 && e.x < 36) {
        anchorRow = row;
        toggleCheck(row);
        return;
      }
      // The anchor stays put during a Shift click, so further ones pivot on the same row: with
      // anchor 5, a click on 2 selects 2 to 5 and one on 8 then selects 5 to 8. Shift is tested
      // before Ctrl and wins when both are held.
      if (e.shift && anchorRow >= 0) {
        selection.clear();
        for (int i = std::min(anchorRow, row); i <= std::max(anchorRow, row); ++i) selection.insert(i);
      } else if (e.ctrl) {
        // erase returns how many entries it removed, so 0 means the row was not selected and is
        // added.
        if (!selection.erase(row)) selection.insert(row);
        anchorRow = row;
      } else {
        selection = {row};
        anchorRow = row;
      }
      Invalidate();
      selectionChanged();
      if (e.clicks > 1 && !e.ctrl && !e.shift && onActivate) onActivate(row);
    }
  }
  Invalidate();
}

void RowTable::OnMouseMove(const ui::MouseEvent& e) {
  const ui::Point p{e.x, e.y};
  if (scrollBar.dragging) {
    // The offset follows the drag directly, without an animation. The flag and StartAnimation lead
    // to OnAnimationFrame, which refreshes the hover for the rows that moved.
    scrollAnim.Set(std::clamp(scrollBar.DragTo(e.y), 0.0f, maxScroll()));
    scrolled = true;
    Invalidate();
    StartAnimation();
    return;
  }
  if (scrollBar.TrackHover(p)) Invalidate();
  const int header = headerAt(p);
  const int row = rowAt(p);
  const int action = actionAt(row, p);
  // Everything below restarts fades and the tooltip delay, so moves within the same target have to
  // stop here.
  if (header == hoveredHeader && row == hoveredRow && action == hoveredAction) return;
  setHover(row);
  hoveredAction = action;
  if (header != hoveredHeader) {
    hoveredHeader = header;
    headerHover.Set(0);
    headerHover.Retarget(1, ui::motionMs(kRowHoverMs), ui::EaseOut);
    StartAnimation();
  }
  requestTooltip();
  Invalidate();
}

// Starts two fades, the old row out and the new one in, each from the level shown at that moment.
// All old values are read before the members are overwritten. If row 3 has faded to 0.4 and the
// pointer returns to it, it rises again from 0.4 instead of flashing from 0. A row of -1 just
// fades the old one out.
void RowTable::setHover(int row) {
  if (row == hoveredRow) return;
  const int old = hoveredRow;
  const float oldLevel = hoverIn.Value();
  const float fadingLevel = hoverOut.Value();
  const int fading = previousHoveredRow;
  const int ms = ui::motionMs(kRowHoverMs);
  previousHoveredRow = old;
  hoverOut = {oldLevel, 0, ui::nowMs(), ms, ui::EaseOut};
  hoveredRow = row;
  hoverIn = {row >= 0 && row == fading ? fadingLevel : 0.0f, 1, ui::nowMs(), ms, ui::EaseOut};
  StartAnimation();
}

void RowTable::OnMouseUp(const ui::MouseEvent& e) {
  const ui::Point p{e.x, e.y};
  if (scrollBar.EndDrag()) {
    Invalidate();
    return;
  }
  const int row = pressedRow;
  const int action = pressedAction;
  const int header = pressedHeader;
  // The press is cleared before any callback runs; the copies above carry it through the rest of
  // the method.
  pressedRow = pressedAction = pressedHeader = -1;
  if (header == -1) {
    // An action fires when the release lands on the button that was pressed, so dragging off it
    // cancels. setRows may have moved or dropped the press in between, and pressedRow then already
    // holds the new index.
    if (action >= 0 && row >= 0 && row < static_cast<int>(rows.size()) && rowAt(p) == row &&
        actionAt(row, p) == action && onAction) {
      onAction(row, rows[static_cast<size_t>(row)].actions[static_cast<size_t>(action)].id);
    }
    return;
  }
  // Leaving the pressed header cancels the click; the repaint removes its pressed tint.
  if (headerAt(p) != header) {
    Invalidate();
    return;
  }
  if (header == -2) {
    if (!rows.empty()) {
      const bool all = std::all_of(checked.begin(), checked.end(), [](uint8_t c) { return c != 0; });
      std::fill(checked.begin(), checked.end(), static_cast<uint8_t>(all ? 0 : 1));
      // selectedRows falls back to the selection when nothing is checked, so unchecking everything
      // has to clear it too or some rows would still count as chosen.
      if (all) selection.clear();
      Invalidate();
      selectionChanged();
    }
  } else if (onHeaderClick) {
    onHeaderClick(header);
  }
  Invalidate();
}

bool RowTable::OnWheel(float notches, ui::Point) {
  if (!ui::scrollByWheel(scrollAnim, notches, rowHeight, maxScroll())) return false;
  scrolled = true;
  Invalidate();
  StartAnimation();
  return true;
}

void RowTable::scrollTo(float offset, bool animated) {
  offset = std::clamp(offset, 0.0f, maxScroll());
  if (!animated) {
    scrollAnim.Set(offset);
  } else if (scrollAnim.to != offset) {
    scrollAnim.Retarget(offset, ui::motionMs(ui::kScrollMs), ui::EaseOut);
  }
  scrolled = true;
  Invalidate();
  StartAnimation();
}

// A false return marks the key as not handled here, as with Enter when no row has the focus or
// Space without a check column.
bool RowTable::OnKeyDown(const ui::KeyEvent& e) {
  const int count = static_cast<int>(rows.size());
  const int page = std::max(1, static_cast<int>(std::floor((Height() - kRowHeaderHeight) / rowHeight)));
  switch (e.vk) {
    case VK_RETURN:
      if (focusRow < 0) return false;
      if (onActivate) onActivate(focusRow);
      return true;
    case VK_SPACE:
      if (!checkColumn || focusRow < 0) return false;
      toggleCheck(focusRow);
      return true;
    case VK_PRIOR: moveFocus(-page); return true;
    case VK_NEXT: moveFocus(page); return true;
    // Home and End pass the full row count and rely on the clamp in moveFocus to land on the first
    // or last row.
    case VK_HOME: moveFocus(-count); return true;
    case VK_END: moveFocus(count); return true;
    case VK_UP: moveFocus(-1); return true;
    case VK_DOWN: moveFocus(1); return true;
    case 'A':
      if (!e.ctrl || count == 0) return false;
      for (int i = 0; i < count; ++i) selection.insert(i);
      Invalidate();
      selectionChanged();
      return true;
    default: return false;
  }
}

void RowTable::moveFocus(int delta) {
  const int count = static_cast<int>(rows.size());
  if (count == 0) return;
  // Without a focus row the move starts just outside the list: with 10 rows, Up gives 10 - 1 = 9
  // and Down gives -1 + 1 = 0.
  const int from = focusRow >= 0 && focusRow < count ? focusRow : (delta < 1 ? count : -1);
  focusRow = std::clamp(from + delta, 0, count - 1);
  selectOnly(focusRow);
  // Visibility is judged against the scroll target, so a held arrow key does not lag behind a
  // running animation. With a view of 192 and target 0, row 6 spans 192 to 224 and moves the
  // target to 32, the least that shows it whole.
  const float target = scrollAnim.to;
  const float view = Height() - kRowHeaderHeight;
  const float top = static_cast<float>(focusRow) * rowHeight;
  const float bottom = top + rowHeight;
  float next = target;
  if (top < target) {
    next = top;
  } else if (bottom > target + view) {
    next = bottom - view;
  } else {
    return;
  }
  next = std::clamp(next, 0.0f, maxScroll());
  if (next != target) scrollAnim.Retarget(next, ui::motionMs(ui::kScrollMs), ui::EaseOut);
  scrolled = true;
  Invalidate();
  StartAnimation();
}

void RowTable::selectOnly(int row) {
  selection.clear();
  if (row >= 0) selection.insert(row);
  anchorRow = row;
  Invalidate();
  selectionChanged();
}

void RowTable::toggleCheck(int row) {
  if (row >= 0 && row < static_cast<int>(checked.size())) checked[static_cast<size_t>(row)] ^= 1;
  Invalidate();
  selectionChanged();
}

// Passes the row to the owner, or -1 for the space below the rows. The keyboard uses the focus
// row, the mouse the row under the pointer.
bool RowTable::OnContextMenu(const ui::ContextMenuEvent& e) {
  if (!onContextMenu) return ui::Widget::OnContextMenu(e);
  const int count = static_cast<int>(rows.size());
  int row = focusRow >= 0 && focusRow < count ? focusRow : -1;
  if (!e.fromKeyboard) {
    const ui::Rect origin = AbsoluteRect();
    const ui::Point local{e.x - origin.left, e.y - origin.top};
    if (local.y < kRowHeaderHeight) return false;
    row = rowAt(local);
  }
  if (row >= 0) {
    const std::vector<int> chosen = selectedRows();
    // A click on one of the chosen rows keeps them all, so the menu can act on the group. Any
    // other row becomes the sole choice, and the checks are cleared because selectedRows would
    // otherwise still return the checked rows.
    if (std::find(chosen.begin(), chosen.end(), row) == chosen.end()) {
      std::fill(checked.begin(), checked.end(), uint8_t{0});
      focusRow = row;
      selectOnly(row);
    }
  }
  onContextMenu(row, e);
  return true;
}

ui::Point RowTable::ContextMenuAnchor() const {
  if (focusRow >= 0 && focusRow < static_cast<int>(rows.size())) {
    const float bottom = static_cast<float>(focusRow + 1) * rowHeight - scrollAnim.Value() + kRowHeaderHeight;
    // The anchor is the row's bottom edge, used while that edge is in view. Its x lies at the
    // start of the first cell's content: 8 + 28 + 8 = 44 with a check column, 16 without.
    if (bottom > kRowHeaderHeight && bottom <= Height()) {
      const ui::Rect r = AbsoluteRect();
      return {r.left + 8 + (checkColumn ? kRowCheckWidth : 0) + 8, r.top + bottom};
    }
  }
  return ui::Widget::ContextMenuAnchor();
}

void RowTable::OnStateChanged() {
  if (!hovered) {
    setHover(-1);
    hoveredAction = -1;
    hoveredHeader = -1;
    if (scrollBar.hovered) {
      scrollBar.hovered = false;
      scrollBar.UpdateFade();
    }
    // Withdraws a tooltip request whose timer is still to come, so OnTimer sets no text after the
    // pointer has left.
    tooltipPending = false;
    tooltip.clear();
  }
  Invalidate();
}

// Scrolling moves rows under a resting pointer, so the hover is worked out again on each frame of
// it. The flag outlives the animation by one frame, which gives a last refresh at the final offset
// and also covers jumps made without an animation.
void RowTable::OnAnimationFrame() {
  if (!scrollAnim.Running() && !scrolled) return;
  if (!scrollAnim.Running()) scrolled = false;
  if (ui::Host* h = FindHost()) h->RefreshHover();
}

}  // namespace kelvaron
