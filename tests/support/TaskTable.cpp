/*
 * Imitates the schtasks command line on a text file that holds one task per line, as name, tab and
 * command line. The function from task_table_answers splits its arguments and passes them to
 * run_task_table, which loads the table, applies one verb and rewrites the file if something
 * changed. No state is kept in memory between calls, so the file alone carries tasks from one call
 * to the next.
 */
#include "support/TaskTable.h"

#include <windows.h>
#include <shellapi.h>

#include <sstream>

#include "core/base/FsUtil.h"
#include "core/base/Text.h"

namespace kvtest {

namespace {

struct Task {
  std::string name;
  std::string line;
};

std::vector<Task> read_table(const std::wstring& path) {
  std::vector<Task> tasks;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // A table that cannot be opened reads as empty, so a query then answers 1.
  if (file == INVALID_HANDLE_VALUE) return tasks;
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first tab, so the command line may contain more of them. Lines without a tab
    // are dropped, and disappear at the next write.
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) tasks.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return tasks;
}

bool write_table(const std::wstring& path, const std::vector<Task>& tasks) {
  std::string text;
  for (const Task& task : tasks) text += task.name + "\t" + task.line + "\n";
  return kelvaron::atomic_replace(path, text);
}

}  // namespace

// Returns 0 for success, 1 when the task is missing or already exists, 2 for unusable arguments
// and 3 when the table cannot be written.
int run_task_table(const std::wstring& table, const std::vector<std::wstring>& args, const std::string& command_line) {
  if (table.empty() || args.empty()) return 2;
  std::string name;
  bool force = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == L"/TN" && i + 1 < args.size()) name = kelvaron::wide_to_utf8(args[i + 1]);
    if (args[i] == L"/F") force = true;
  }
  if (name.empty()) return 2;
  std::vector<Task> tasks = read_table(table);
  size_t at = 0;
  while (at < tasks.size() && tasks[at].name != name) ++at;
  const bool exists = at < tasks.size();
  const std::wstring& verb = args[0];
  if (verb == L"/Query") return exists ? 0 : 1;
  if (verb == L"/Delete") {
    if (!exists) return 1;
    tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(at));
    return write_table(table, tasks) ? 0 : 3;
  }
  if (verb == L"/Create") {
    if (exists && !force) return 1;
    // With /F the old entry is removed and the new one goes to the end, so a name is not stored
    // twice.
    if (exists) tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(at));
    tasks.push_back({name, command_line});
    return write_table(table, tasks) ? 0 : 3;
  }
  return 2;
}

std::function<int(const std::wstring& arguments)> task_table_answers(const std::wstring& table) {
  return [table](const std::wstring& arguments) {
    // Split as the tool's own command line would be.
    const std::wstring line = L"schtasks.exe " + arguments;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    if (!argv) return 2;
    // Skips the program name, which leaves the verb at index 0.
    const std::vector<std::wstring> args(argv + 1, argv + argc);
    LocalFree(argv);
    return run_task_table(table, args, kelvaron::wide_to_utf8(line));
  };
}

}  // namespace kvtest
