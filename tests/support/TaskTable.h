// The honest stand-in for schtasks.exe (Wine's answers 0 to any query and 1
// to any create). Tasks live in a table file, one a line: the task name, a
// tab, and the whole command line that created it (UTF-8). The same rules
// run as a program (tests/fixtures/fake_schtasks.cpp), for tests that prove
// the road through the tool's process, and in the test's own process, where
// the program only needs an honest answer and starting a process per
// question would cost a Wine start each.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kvtest {

// The tool's exit code for `args` (the verb first) on `table`:
//   /Create [/F] ... /TN name ...  0; 1 when it exists and /F is missing
//   /Query /TN name                0 when it exists, 1 otherwise
//   /Delete [/F] /TN name          0 when it existed, 1 otherwise
// 2 for a missing name or verb, 3 when the table cannot be written. A created
// task keeps `command_line`.
int run_task_table(const std::wstring& table, const std::vector<std::wstring>& args, const std::string& command_line);

// The hook that answers the program's schtasks calls in this process from
// `table` (AutostartTestHooks::schtasks).
std::function<int(const std::wstring& arguments)> task_table_answers(const std::wstring& table);

}  // namespace kvtest
