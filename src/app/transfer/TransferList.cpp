/*
 * Shows the bound session's tasks and, after them, those of other sessions in one table under a
 * row of bulk buttons. setTasks rebuilds the table rows and, in the same order, an index of owner
 * and task id. An action on a row arrives as a row number, which rowAction turns into that pair
 * before it calls the matching callback, so rows and index must stay in step. The bulk callbacks
 * carry no owner, and their buttons are enabled from the bound session's rows alone.
 */
#include "app/transfer/TransferList.h"

#include <memory>

#include "app/kit/Buttons.h"
#include "app/kit/RowTable.h"
#include "app/kit/TextView.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

constexpr float kTaskRowHeight = 36;

ActionButton* bulkButton(ui::Widget* parent, const wchar_t* text, int iconNumber, std::function<void()> click) {
  ActionButton* b = parent->Add(std::make_unique<ActionButton>(text, ActionButton::Ghost, static_cast<Icon>(iconNumber), kNoIcon));
  b->height = 30;
  b->onClick = std::move(click);
  return b;
}

// Focus is released before the button is disabled, so that a disabled button does not keep it. The
// early return spares a repaint when setTasks runs again with the same state.
void setEnabled(ActionButton* b, bool on) {
  if (b->enabled == on) return;
  if (!on) b->ReleaseFocusWithin();
  b->enabled = on;
  b->Invalidate();
}

std::wstring decimalOwner(const void* owner) {
  return std::to_wstring(reinterpret_cast<uintptr_t>(owner));
}

}  // namespace

TransferList::TransferList() : Panel(10, 10, 10) {
  align = Box::Stretch;
  Box* header = makeBox(this, Box::Horizontal, 4, Box::Center);
  header->padding.left = 4;
  header->Add(std::make_unique<TextView>(L"传输列表", 4, Ink::Text));
  addSpacer(header, 8, 0);
  summary = header->Add(std::make_unique<TextView>(L"", 2, Ink::Secondary));
  summary->flex = 1;
  pauseAll = bulkButton(header, L"全部暂停", 76, [this] {
    // The callback is copied before the call because it may replace the member or destroy this
    // list, and the running callable must outlive that.
    if (onPauseAll) {
      auto run = onPauseAll;
      run(true);
    }
  });
  resumeAll = bulkButton(header, L"全部开始", 82, [this] {
    if (onPauseAll) {
      auto run = onPauseAll;
      run(false);
    }
  });
  cancelAll = bulkButton(header, L"全部取消", 120, [this] {
    if (onCancelAll) {
      auto run = onCancelAll;
      run();
    }
  });
  clearFinished = bulkButton(header, L"清除已完成", 110, [this] {
    if (onClearFinished) {
      auto run = onClearFinished;
      run();
    }
  });

  table = Add(std::make_unique<RowTable>());
  table->flex = 1;
  table->visibleRows = 2;
  table->rowHeight = kTaskRowHeight;
  table->actionSlots = 2;
  table->progressColumn = 1;
  table->hasIcons = true;
  table->setEmpty(static_cast<Icon>(108), L"暂无传输任务", L"");
  RowTable::Column where = tableColumn(L"位置", 0, 1.4f, 0, 2, false);
  where.fit = elideLocation;
  // The column order is the order in which makeTaskRow fills its cells, and progressColumn counts
  // along it. Only the size column has a fixed width.
  table->setColumns({tableColumn(L"名称", 0, 1.2f, 0, 0, false), tableColumn(L"进度", 0, 1.3f, 0, 2, false), where,
                     tableColumn(L"大小", 84, 1, 2, 2, false)});
  table->onAction = [this](int row, int action) { rowAction(row, action); };
  // Without rows all four bulk buttons are disabled. The table, the summary and the buttons must
  // exist by this point.
  setTasks(nullptr, L"", {}, {});
}

TransferList::~TransferList() {
  onCancel = nullptr;
  onPause = nullptr;
  onPauseAll = nullptr;
  onCancelAll = nullptr;
  onClearFinished = nullptr;
}

void TransferList::setTasks(const void* owner, const std::wstring& peerName, const std::vector<TransferRow>& rows,
                            const std::vector<OtherSessionTasks>& others) {
  index.clear();
  const std::wstring label = others.empty() ? std::wstring() : sessionLabel(peerName);
  std::vector<RowTable::Row> out;
  bool active = false;
  bool paused = false;
  bool finished = false;
  for (const TransferRow& r : rows) {
    out.push_back(makeTaskRow(r, label));
    index.emplace_back(owner, r.id);
    if (r.state == kTransferPaused) {
      paused = true;
    } else if (taskFinished(r)) {
      finished = true;
    } else {
      active = true;
    }
  }
  size_t otherRows = 0;
  for (const OtherSessionTasks& e : others) {
    const std::wstring entryLabel = sessionLabel(e.peerName);
    for (const TransferRow& r : e.rows) {
      RowTable::Row row = makeTaskRow(r, entryLabel);
      // Keeps keys apart even where two sessions use the same id: task 7 of owner 4096 becomes
      // "4096:7", while task 7 of the bound session stays "7".
      row.key = decimalOwner(e.owner) + L":" + row.key;
      row.tooltip = format_text(L"%1中的传输\n", {entryLabel}) + row.tooltip;
      row.dimmed = true;
      row.subtitle = entryLabel;
      out.push_back(std::move(row));
      index.emplace_back(e.owner, r.id);
      ++otherRows;
    }
  }
  table->setRows(std::move(out));
  const std::wstring text = taskSummary(rows, otherRows);
  summary->setText(text);
  summary->tooltip = text;
  const std::wstring tip = others.empty() ? std::wstring() : format_text(L"仅限%1", {label});
  for (ActionButton* b : {pauseAll, resumeAll, cancelAll, clearFinished}) b->tooltip = tip;
  setEnabled(pauseAll, active);
  setEnabled(resumeAll, paused);
  setEnabled(cancelAll, active || paused);
  setEnabled(clearFinished, finished);
}

void TransferList::rowAction(int row, int action) {
  if (row < 0 || static_cast<size_t>(row) >= index.size()) return;
  // Owner and id are copied out because the callback can lead to setTasks, which clears index.
  // With two rows in the bound session, row 2 is the first row of another session.
  const auto [owner, id] = index[static_cast<size_t>(row)];
  if (action == kTaskCancel) {
    if (onCancel) {
      auto run = onCancel;
      run(owner, id);
    }
  } else if (action == kTaskPause || action == kTaskResume) {
    if (onPause) {
      auto run = onPause;
      run(owner, id, action == kTaskPause);
    }
  }
}

}  // namespace kelvaron
