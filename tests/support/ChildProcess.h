// A child process that runs alongside the test (run_process waits for it).
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace kvtest {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills the child when it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // With `stdout_path`, the child's standard output goes to that file.
  bool start(const std::wstring& command_line, const std::wstring& stdout_path = {});
  // The exit code, or nullopt when it did not end within `timeout_ms`.
  std::optional<DWORD> wait(DWORD timeout_ms);
  DWORD pid() const { return pid_; }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

}  // namespace kvtest
