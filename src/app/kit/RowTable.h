// The program's multi-column list: the file panes and the transfer queue.
// A header of column titles (sortable ones clickable), rows of text cells
// with an optional icon, subtitle, progress bar and action buttons, an
// optional check column with a select-all box, an empty state and a thin
// overlay scroll bar. Selection, checks and the focus row follow each row's
// key across content refreshes; sorting and what a row means belong to the
// owner, which hears everything through the callbacks.
//
// Geometry and state live in RowTable.cpp, painting in RowTablePaint.cpp,
// pointer and key handling in RowTableInput.cpp. UI thread only; lengths in
// DIPs.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/kit/Icons.h"
#include "app/kit/Ink.h"
#include "ui/draw/Animation.h"
#include "ui/scroll/ScrollBar.h"
#include "ui/widget/Widget.h"

namespace kelvaron {

constexpr float kRowHeaderHeight = 30;
constexpr float kRowActionWidth = 26;
constexpr float kRowActionHeight = 24;
constexpr float kRowActionPitch = 28;
constexpr float kRowCheckWidth = 28;  // what the check column adds before the first cell
constexpr size_t kRowFitCacheLimit = 512;
constexpr int kRowHoverMs = 120;

class RowTable : public ui::Widget {
 public:
  struct Column {
    std::wstring title;
    float width = 0;   // > 0 fixed, otherwise flexible
    float weight = 1;  // share of the free width of a flexible column; <= 0 counts as 1
    int align = 0;     // 0 leading, 1 centre, 2 trailing
    int style = 0;     // ui::TextStyle of the cells
    bool sortable = false;
    float minWidth = 0;    // only for deciding when to hide columns
    int hidePriority = 0;  // > 0 may be hidden, lowest first, when the minimum widths do not fit
    // Shortens a text that does not fit its cell; `fits` says whether a
    // candidate does. Empty: cells are drawn as they are.
    std::function<std::wstring(const std::wstring& text, const std::function<bool(const std::wstring&)>& fits)> fit;
  };

  struct RowAction {
    int id = 0;
    Icon icon = kNoIcon;
    std::wstring tooltip;
    bool danger = false;
  };

  struct Row {
    std::wstring key;  // the row's identity
    Icon icon = kNoIcon;
    int iconInk = Ink::Secondary;
    std::vector<std::wstring> cells;  // one per column; missing trailing cells are not drawn
    int accentColumn = -1;
    int accentInk = Ink::Secondary;
    std::vector<RowAction> actions;
    std::wstring tooltip;
    float progress = -1;  // 0..1 draws a bar in the progress column
    int progressInk = Ink::Accent;
    bool dimmed = false;
    std::wstring subtitle;  // a second line under the first cell
  };

  RowTable();
  ~RowTable() override;

  // Replaces the columns, forgets every fitted text and lays out again.
  void setColumns(std::vector<Column> value);
  void setEmpty(Icon icon, std::wstring title, std::wstring hint);
  // Replaces the rows, keeping checks, selection, focus, hover and a press
  // on the rows whose keys come back.
  void setRows(std::vector<Row> value);
  // The checked rows when any is checked, else the selected ones; ascending.
  std::vector<int> selectedRows() const;
  // The text as drawn in a cell of column c that is w wide, from the cache.
  const std::wstring& Fitted(ui::Painter& painter, int c, const std::wstring& text, float w);

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return true; }
  void OnMouseDown(const ui::MouseEvent& e) override;
  void OnMouseMove(const ui::MouseEvent& e) override;
  void OnMouseUp(const ui::MouseEvent& e) override;
  bool OnWheel(float notches, ui::Point local) override;
  bool OnKeyDown(const ui::KeyEvent& e) override;
  void OnStateChanged() override;
  void OnTimer() override;
  void OnAnimationFrame() override;
  bool IsAnimating() const override;
  bool OnContextMenu(const ui::ContextMenuEvent& e) override;
  ui::Point ContextMenuAnchor() const override;

  // Hit tests in local coordinates. rowAt: the row under the point or -1;
  // headerAt: a sortable column, -2 for the select-all box, or -1.
  int rowAt(ui::Point p) const;
  int headerAt(ui::Point p) const;
  ui::Rect actionRect(int row, int k) const;
  int actionAt(int row, ui::Point p) const;
  // Where the rows may go: the scroll bar's left edge while it shows, else the width.
  float usableWidth() const;
  float maxScroll() const;
  void scrollTo(float offset, bool animated);
  std::wstring hoverText() const;

  std::function<void(int row)> onActivate;
  std::function<void()> onSelectionChanged;
  std::function<void(int row, int actionId)> onAction;
  std::function<void(int column)> onHeaderClick;
  std::function<void(int row, const ui::ContextMenuEvent& e)> onContextMenu;

  std::vector<Column> columns;
  std::vector<float> columnLeft;
  std::vector<float> columnWidth;  // 0 for a hidden column
  std::unordered_map<std::wstring, std::wstring> fitCache;

  std::vector<Row> rows;
  std::vector<uint8_t> checked;  // one per row
  std::set<int> selection;

  Icon emptyIcon = kNoIcon;
  std::wstring emptyTitle;
  std::wstring emptyHint;

  bool checkColumn = false;
  bool selectAllBox = false;
  bool hasIcons = false;
  int actionSlots = 0;
  int visibleRows = 6;
  float rowHeight = 32;
  int progressColumn = -1;
  int sortColumn = -1;
  bool sortDescending = false;

  int focusRow = -1;
  int anchorRow = -1;
  int hoveredRow = -1;
  int previousHoveredRow = -1;
  int hoveredAction = -1;
  int hoveredHeader = -1;  // -2: the select-all box
  int pressedRow = -1;
  int pressedAction = -1;
  int pressedHeader = -1;

  bool tooltipPending = false;
  bool scrolled = false;

  ui::Animation scrollAnim;  // the scroll offset; `to` is the target
  ui::Animation hoverIn;     // of hoveredRow
  ui::Animation hoverOut;    // of previousHoveredRow
  ui::Animation headerHover;
  ui::ScrollBar scrollBar;

 private:
  void layoutColumns();
  // The row count times the row height against the view below the header.
  bool barShows() const;
  void requestTooltip();
  void setHover(int row);
  void moveFocus(int delta);
  void selectOnly(int row);
  void toggleCheck(int row);
  void selectionChanged();

  void paintHeader(ui::Painter& p);
  void drawCheckBox(ui::Painter& p, float centreY, int state, bool hovered, bool on);
  void paintRow(ui::Painter& p, int i, float y);
  void paintEmpty(ui::Painter& p, const ui::Rect& r);
};

}  // namespace kelvaron
