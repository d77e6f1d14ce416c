// Held by a test whose program asks whether autostart is registered (the
// settings page does, whenever it loads) while the test never looks at the
// answer: the program's schtasks calls are answered in this process from a
// task table of the holder's own, with no tool started. Wine's schtasks.exe
// would answer falsely, and each start of it costs a Wine process start.
#pragma once

#include "app/shell/Autostart.h"
#include "support/TaskTable.h"
#include "support/TestSupport.h"

namespace kvtest {

class QuietTaskTable {
 public:
  QuietTaskTable() {
    kelvaron::AutostartTestHooks hooks;
    hooks.schtasks = task_table_answers(dir_ / L"tasks.txt");
    kelvaron::set_autostart_hooks_for_tests(std::move(hooks));
  }
  ~QuietTaskTable() { kelvaron::set_autostart_hooks_for_tests({}); }
  QuietTaskTable(const QuietTaskTable&) = delete;
  QuietTaskTable& operator=(const QuietTaskTable&) = delete;

 private:
  TempDir dir_;
};

}  // namespace kvtest
