// The terminal view's mouse: selection by drag, word and line, autoscroll
// while dragging outside the grid, the scroll bar and the wheel.
#include <algorithm>
#include <cmath>

#include "app/session/TerminalView.h"
#include "app/shell/AppClock.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

// Least time between two autoscroll steps: at most 25 steps a second, whatever the frame rate.
constexpr int kAutoscrollStepMs = 40;

}  // namespace

// Clamping to the grid means a point outside it gives the nearest edge cell, which a drag beyond
// the border relies on. The line returned is absolute; subtracting lineCounter gives the index
// that screen->line takes.
TerminalView::Cell TerminalView::cellAt(ui::Point p) const {
  const int col = std::clamp(static_cast<int>(std::floor((p.x - kTermPadding) / cellWidth)), 0, screen->cols() - 1);
  const int row = std::clamp(static_cast<int>(std::floor((p.y - kTermPadding) / lineHeight)), 0, screen->rows() - 1);
  return {col, absoluteLine(row)};
}

int TerminalView::Cursor() const {
  return (barHovered || bar.dragging) ? ui::kCursorArrow : ui::kCursorIBeam;
}

void TerminalView::selectWordOrLine(const ui::MouseEvent& e, const Cell& at) {
  const TermRow& row = screen->line(static_cast<int>(at.line - lineCounter));
  const int n = std::min(screen->cols(), static_cast<int>(row.cells.size()));
  if (e.clicks == 2) {
    // Noted before the blank test, so a third press selects the line even when the double click
    // hit a blank.
    lastDoubleClickMs = app_now_ms();
    lastDoubleClickLine = at.line;
    if (at.col >= n || row.cells[at.col].ch == 32) {
      selectionActive = false;
      Invalidate();
      return;
    }
    // Only a space ends a word: in "ls -la" a double click on column 4 selects columns 3 to 5.
    int left = at.col;
    while (left > 0 && row.cells[left - 1].ch != 32) --left;
    int right = at.col;
    while (right + 1 < n && row.cells[right + 1].ch != 32) ++right;
    selAnchor = {left, at.line};
    selEnd = {right, at.line};
  } else {
    // Cleared so that the next single press starts a drag instead of taking the line again.
    lastDoubleClickMs = 0;
    selAnchor = {0, at.line};
    selEnd = {screen->cols() - 1, at.line};
  }
  selectionActive = true;
  selecting = false;
  Invalidate();
}

void TerminalView::OnMouseDown(const ui::MouseEvent& e) {
  if (ui::Host* h = FindHost()) h->SetFocus(this, ui::FocusByMouse);
  if (e.button != 0) return;
  // The hit tests below read the track and sizes, which may be stale since the last layout or
  // paint.
  updateBar();
  const float pos = static_cast<float>(screen->history_size() - scrollOffset);
  if (bar.Active()) {
    if (bar.StartDrag({e.x, e.y}, pos)) {
      Invalidate();
      return;
    }
    const int direction = bar.PageDirection({e.x, e.y}, pos);
    if (direction != 0) {
      // A page is one line less than the grid, so one line stays in sight. Positive values scroll
      // back into the history.
      scrollLines(direction < 0 ? screen->rows() - 1 : -(screen->rows() - 1));
      return;
    }
  }
  const Cell at = cellAt({e.x, e.y});
  if (e.clicks == 2) {
    selectWordOrLine(e, at);
    return;
  }
  // The third press of a triple click: a single press on the same line within the system's
  // double-click time.
  if (lastDoubleClickMs != 0 && at.line == lastDoubleClickLine &&
      app_now_ms() - lastDoubleClickMs <= static_cast<int64_t>(GetDoubleClickTime())) {
    selectWordOrLine(e, at);
    return;
  }
  lastDoubleClickMs = 0;
  selAnchor = selEnd = at;
  selecting = true;
  selectionActive = false;
  lastDrag = {e.x, e.y};
  Invalidate();
}

void TerminalView::extendDrag(ui::Point p) {
  selEnd = cellAt(p);
  // A drag that returns to its anchor cell selects nothing again.
  selectionActive = selEnd.col != selAnchor.col || selEnd.line != selAnchor.line;
  Invalidate();
}

void TerminalView::OnMouseMove(const ui::MouseEvent& e) {
  if (bar.dragging) {
    const int history = screen->history_size();
    const float target = bar.DragTo(e.y);
    // The bar counts from the oldest line, scrollOffset from the newest: with 200 lines of history
    // a target of 150 gives offset 50.
    scrollOffset = std::clamp(history - static_cast<int>(std::lround(target)), 0, history);
    Invalidate();
    return;
  }
  if (selecting) {
    lastDrag = {e.x, e.y};
    const float gridTop = kTermPadding;
    const float gridBottom = rowTop(screen->rows());
    int speed = 0;
    if (e.y < gridTop) {
      // Speed is in lines per step and grows with distance: 45 above the grid at line height 20
      // gives -3. It is capped at 5 either way.
      speed = -(static_cast<int>((gridTop - e.y) / lineHeight) + 1);
    } else if (e.y > gridBottom) {
      speed = static_cast<int>((e.y - gridBottom) / lineHeight) + 1;
    }
    speed = std::clamp(speed, -5, 5);
    // Zero lets the first frame scroll without waiting out a step.
    if (speed != 0 && autoscrollSpeed == 0) lastAutoscrollMs = 0;
    autoscrollSpeed = speed;
    if (speed != 0) StartAnimation();
    extendDrag(lastDrag);
    return;
  }
  updateBar();
  const bool over = bar.Active() && bar.track.Contains({e.x, e.y});
  if (over != barHovered) {
    barHovered = over;
    bar.hovered = over;
    Invalidate();
  }
}

void TerminalView::OnAnimationFrame() {
  if (autoscrollSpeed == 0) return;
  const int64_t now = app_now_ms();
  if (lastAutoscrollMs != 0 && now - lastAutoscrollMs < kAutoscrollStepMs) return;
  lastAutoscrollMs = now;
  scrollLines(-autoscrollSpeed);
  // After the scroll the same pointer position lies on another line, so the selection end is
  // worked out again even if the mouse rests.
  extendDrag(lastDrag);
}

void TerminalView::endDrags() {
  bar.dragging = false;
  selecting = false;
  autoscrollSpeed = 0;
  Invalidate();
}

void TerminalView::OnMouseUp(const ui::MouseEvent&) { endDrags(); }

void TerminalView::OnCaptureLost() { endDrags(); }

bool TerminalView::OnWheel(float notches, ui::Point) {
  const bool ctrl = GetKeyState(VK_CONTROL) < 0;
  if (ctrl) {
    zoomRemainder += notches;
    // Fractions of a notch add up here: two events of 0.5 make one zoom step, and the rest keeps
    // its sign.
    const int steps = static_cast<int>(zoomRemainder);
    if (steps != 0) {
      zoomRemainder -= static_cast<float>(steps);
      zoomFont(steps);
    }
    return true;
  }
  scrollLines(static_cast<int>(std::lround(notches * 3)));
  return true;
}

}  // namespace kelvaron
