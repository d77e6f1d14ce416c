// The lower part of the file-transfer window: one row per task of the bound
// session, then the unfinished tasks of other sessions (dimmed), a summary
// line, four bulk buttons and per-row pause, resume and cancel. It keeps no
// task state: every action goes out through a callback with the owner of
// the row, which the window routes to that session.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/kit/Box.h"
#include "app/transfer/TransferTasks.h"

namespace kelvaron {

class ActionButton;
class RowTable;
class TextView;

class TransferList : public Panel {
 public:
  TransferList();
  ~TransferList() override;

  void setTasks(const void* owner, const std::wstring& peerName, const std::vector<TransferRow>& rows,
                const std::vector<OtherSessionTasks>& others);

  std::function<void(const void* owner, uint64_t id)> onCancel;
  std::function<void(const void* owner, uint64_t id, bool pause)> onPause;
  std::function<void(bool pause)> onPauseAll;
  std::function<void()> onCancelAll;
  std::function<void()> onClearFinished;

  RowTable* table = nullptr;
  TextView* summary = nullptr;
  ActionButton* pauseAll = nullptr;
  ActionButton* resumeAll = nullptr;
  ActionButton* cancelAll = nullptr;
  ActionButton* clearFinished = nullptr;
  std::vector<std::pair<const void*, uint64_t>> index;

 private:
  void rowAction(int row, int action);
};

}  // namespace kelvaron
