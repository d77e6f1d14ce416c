// The texts and rows of the transfer task list: one table row per task, the
// location, detail and summary texts, the label of a session, the note shown
// when the window turns to another session, and the record of another
// session's tasks that the window keeps listed while it serves one session.
//
// Free of state apart from OtherSessionTasks; UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/kit/RowTable.h"
#include "core/transfer/TransferTypes.h"

namespace kelvaron {

// Row actions of the task list.
constexpr int kTaskPause = 1;
constexpr int kTaskResume = 2;
constexpr int kTaskCancel = 3;

struct OtherSessionTasks {
  const void* owner = nullptr;
  std::wstring peerName;
  std::vector<TransferRow> rows;
  std::function<void(uint64_t id, bool pause)> pauseTask;
  std::function<void(uint64_t id)> cancelTask;

  // Replaces the entry of the owner or appends one.
  static void upsert(std::vector<OtherSessionTasks>& list, const void* owner, const std::wstring& peerName,
                     std::vector<TransferRow> rows, std::function<void(uint64_t, bool)> pauseTask,
                     std::function<void(uint64_t)> cancelTask);
  static bool remove(std::vector<OtherSessionTasks>& list, const void* owner);
  // Entries keeping only their unfinished rows; entries left empty dropped.
  static std::vector<OtherSessionTasks> unfinished(const std::vector<OtherSessionTasks>& list);
};

// A column of the window's tables: fixed when width > 0, else flexible by weight.
RowTable::Column tableColumn(const wchar_t* title, float width, float weight, int align, int style, bool sortable);

bool taskFinished(const TransferRow& row);
// The row's status text; "失败" for a state no version of the bridge has.
std::wstring taskStatus(const TransferRow& row);
RowTable::Row makeTaskRow(const TransferRow& row, const std::wstring& sessionLabel);
std::wstring taskActionLabel(const std::wstring& label, const std::wstring& sessionLabel);
std::wstring taskFolder(const TransferRow& row);
std::wstring taskLocation(const TransferRow& row);
std::wstring taskDetail(const TransferRow& row);
std::wstring elideLocation(const std::wstring& text, const std::function<bool(const std::wstring&)>& fits);
std::wstring taskSummary(const std::vector<TransferRow>& rows, size_t otherRows);
std::wstring sessionLabel(const std::wstring& peerName);
std::wstring targetSwitchNote(const std::wstring& peerName, const std::vector<OtherSessionTasks>& others);
// Unfinished rows that are not folders and were not skipped.
size_t countUnfinishedFiles(const std::vector<OtherSessionTasks>& others);

// The note for incoming files stored in the fallback folder that `announced`
// does not hold yet (they are added to it), or empty.
std::wstring savedElsewhereNote(const std::vector<TransferRow>& rows, std::vector<uint64_t>* announced);

}  // namespace kelvaron
