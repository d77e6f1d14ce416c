/*
 * Two runners give the terminal server its shells without a pseudo console: one plays scripted
 * output, the other runs a real command line and reads its output from a pipe. Both keep the
 * callbacks passed to start and call them from a thread of their own, output first and the exit
 * code last. Stopping sets a flag that holds back later callbacks and then joins the thread; the
 * destructors do the same. The scripted runner also notes its life in a journal that outlives it.
 */
#include "TestRunners.h"

namespace kvtest {

using namespace kelvaron;

ScriptedRunner::ScriptedRunner(RunnerScript script, RunnerJournal* journal)
    : script_(std::move(script)), journal_(journal) {
  std::lock_guard<std::mutex> lock(journal_->mutex);
  ++journal_->created;
}

ScriptedRunner::~ScriptedRunner() { stop(); }

bool ScriptedRunner::start(TermStart start, std::string* error) {
  if (!script_.start_error.empty()) {
    *error = script_.start_error;
    return false;
  }
  start_ = std::move(start);
  {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    ++journal_->started;
    journal_->powershell = start_.powershell;
    journal_->sizes.emplace_back(start_.cols, start_.rows);
  }
  thread_ = std::thread([this] {
    for (const std::string& burst : script_.bursts) {
      if (stop_) return;
      start_.on_output(reinterpret_cast<const uint8_t*>(burst.data()), burst.size());
    }
    if (script_.exit_code && !stop_) start_.on_exit(*script_.exit_code);
  });
  return true;
}

void ScriptedRunner::stop() {
  // The destructor calls stop again, and without this check the journal would count the runner
  // twice.
  if (stopped_) return;
  stopped_ = true;
  stop_ = true;
  request_stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(journal_->mutex);
  ++journal_->stopped;
}

bool ScriptedRunner::resize(uint32_t cols, uint32_t rows) {
  std::lock_guard<std::mutex> lock(journal_->mutex);
  journal_->sizes.emplace_back(cols, rows);
  return true;
}

PipeRunner::PipeRunner(std::wstring command_line) : command_(std::move(command_line)) {}

PipeRunner::~PipeRunner() { stop(); }

bool PipeRunner::start(TermStart start, std::string* error) {
  start_ = std::move(start);
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE write = nullptr;
  if (!CreatePipe(&read_, &write, &inherit, 0)) {
    *error = "output pipe (" + std::to_string(GetLastError()) + ")";
    return false;
  }
  // Only the write end is for the child, so the read end is taken out of inheritance.
  SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW info{};
  info.cb = sizeof(info);
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdOutput = write;
  info.hStdError = write;
  info.hStdInput = nullptr;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets a copy.
  std::wstring command = command_;
  const BOOL ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &info, &process);
  // Our copy of the write end must be closed, or ReadFile would not see the end of the output
  // after the child exits.
  CloseHandle(write);
  if (!ok) {
    *error = "CreateProcess (" + std::to_string(GetLastError()) + ")";
    return false;
  }
  CloseHandle(process.hThread);
  process_ = process.hProcess;
  pid_ = process.dwProcessId;
  reader_ = std::thread([this] {
    std::vector<uint8_t> block(16384);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(read_, block.data(), static_cast<DWORD>(block.size()), &got, nullptr) || got == 0) break;
      if (!stop_) start_.on_output(block.data(), got);
    }
    if (stop_) return;
    // The pipe can end shortly before the process does; the wait lets the real exit code be set.
    WaitForSingleObject(process_, 3000);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    start_.on_exit(code);
  });
  return true;
}

void PipeRunner::stop() {
  stop_ = true;
  request_stop();
  // Ending the process closes its end of the pipe, which frees a reader blocked in ReadFile so
  // that the join can finish.
  if (process_ && WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
  if (reader_.joinable()) reader_.join();
  if (read_) CloseHandle(read_);
  if (process_) CloseHandle(process_);
  // Cleared handles let the destructor call stop again without closing them twice.
  read_ = nullptr;
  process_ = nullptr;
}

}  // namespace kvtest
