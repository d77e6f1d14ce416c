// The body of the history page: day headers and one row per shown session,
// with a current row that the keyboard moves, double clicks and Enter that
// connect again, and each row's menu. The page fills the list and answers its
// two hooks.
//
// UI thread only.
#pragma once

#include <functional>
#include <vector>

#include "app/kit/Box.h"
#include "app/pages/HistoryEntry.h"
#include "ui/layers/Menu.h"

namespace kelvaron {

class HistoryRow;
class IconTool;

constexpr int kHistoryPageStep = 8;
constexpr float kHistoryRowMargin = 12;

class HistoryList : public Box {
 public:
  HistoryList();
  ~HistoryList() override;

  bool IsFocusable() const override { return !rows.empty(); }
  bool OnKeyDown(const ui::KeyEvent& e) override;
  void OnFocusChanged(bool focused) override;
  bool OnContextMenu(const ui::ContextMenuEvent& e) override;
  ui::Point ContextMenuAnchor() const override;
  float InvalidateMargin() const override { return kHistoryRowMargin; }

  // Removes the headers and rows; the current index stays.
  void clear();
  void addDayHeader(const std::wstring& text);
  HistoryRow* addRow(const HistoryEntry& entry);
  void setCurrent(int index);
  // Makes the row current and gives the list the focus.
  void select(HistoryRow* row);
  void activate(HistoryRow* row);
  // With an event the menu opens at its point, else under `anchor`.
  void showMenu(HistoryRow* row, const ui::ContextMenuEvent* event, ui::Widget* anchor);
  bool focused() const;
  HistoryRow* currentRow() const;

  std::vector<HistoryRow*> rows;
  int current = -1;
  bool firstInGroup = true;
  std::function<void(const HistoryEntry&)> onActivate;
  std::function<std::vector<ui::MenuItem>(const HistoryEntry&)> menuFor;
};

class HistoryRow : public Box {
 public:
  HistoryRow(HistoryList* list, const HistoryEntry& entry, bool firstInGroup);

  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  void OnMouseDown(const ui::MouseEvent& e) override;
  void OnMouseUp(const ui::MouseEvent& e) override;
  void OnCaptureLost() override;
  void OnStateChanged() override { Invalidate(); }
  bool OnContextMenu(const ui::ContextMenuEvent& e) override;
  float InvalidateMargin() const override { return kHistoryRowMargin; }

  HistoryList* list;
  const HistoryEntry entry;
  const bool first;
  bool doubleClickPending = false;
  IconTool* moreTool = nullptr;
};

}  // namespace kelvaron
