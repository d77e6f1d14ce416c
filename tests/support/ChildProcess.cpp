/*
 * Starts one child process, optionally with its output sent to a file, and owns its handle until
 * destruction. An object serves for a single successful start.
 */
#include "support/ChildProcess.h"

#include <vector>

#include "support/TestSupport.h"

namespace kvtest {

ChildProcess::~ChildProcess() {
  if (process_ == nullptr) return;
  // A child still running is ended with exit code 99 and given five seconds to go.
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 5000);
  }
  CloseHandle(process_);
}

bool ChildProcess::start(const std::wstring& command_line, const std::wstring& stdout_path) {
  if (process_ != nullptr) return false;
  // A writable, terminated copy, because CreateProcessW may change its command line in place.
  std::vector<wchar_t> cmd(command_line.begin(), command_line.end());
  cmd.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  HANDLE out = INVALID_HANDLE_VALUE;
  if (!stdout_path.empty()) {
    // The handle is made inheritable so that the child can write to it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    out = CreateFileW(stdout_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  const BOOL started =
      create_process(cmd.data(), out != INVALID_HANDLE_VALUE, &si, &pi);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!started) return false;
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = pi.dwProcessId;
  return true;
}

// No value means not started or still running; after a timeout it can be called again.
std::optional<DWORD> ChildProcess::wait(DWORD timeout_ms) {
  if (process_ == nullptr || WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

}  // namespace kvtest
