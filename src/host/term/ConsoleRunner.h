// A shell (Windows PowerShell or the command prompt) on a Windows pseudo
// console: the real TermRunner of the host's terminals.
//
// Three threads per runner: the reader (console output to on_output, and the
// exit code to on_exit when the shell ended on its own), the waiter (closes
// the console when the shell ends or a stop is asked; closing it ends the
// output pipe and so the reader) and the writer (pending input to the
// console). stop() joins all three. `console_mutex_` guards the console
// handle (resize against close).
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <thread>

#include "core/base/UniqueHandle.h"
#include "host/term/TermRunner.h"

namespace kelvaron {

constexpr DWORD kTermExitWaitMs = 3000;  // after the output ends, for the shell's exit code
constexpr DWORD kTermStopWaitMs = 1500;  // for the shell to end after its console closed
constexpr size_t kTermReadBlock = 16384;

// CreatePseudoConsole, ResizePseudoConsole and ClosePseudoConsole were all
// found in kernel32.dll (looked up once per process).
bool pseudo_console_available();

// The command line of the shell: the quoted PowerShell path with -NoLogo, or
// the quoted cmd.exe path, both in the system folder.
std::wstring term_shell_command(bool powershell);

#if defined(KELVARON_TEST_BUILD)
// Every runner started afterwards runs this command line instead of the
// shell; an empty text restores the shells.
void set_term_shell_command_for_tests(const std::wstring& command_line);
#endif

class ConsoleRunner final : public TermRunner {
 public:
  ConsoleRunner() = default;
  ~ConsoleRunner() override;
  ConsoleRunner(const ConsoleRunner&) = delete;
  ConsoleRunner& operator=(const ConsoleRunner&) = delete;

  bool start(TermStart start, std::string* error) override;
  void stop() override;
  bool resize(uint32_t cols, uint32_t rows) override;
  uint32_t process_id() const override { return process_id_; }

 private:
  bool fail(std::string* error, const char* step, unsigned long code);
  void close_console();
  void read_loop();
  void wait_loop();
  void write_loop();

  TermStart start_;
  bool started_ = false;
  bool stopped_ = false;
  std::mutex console_mutex_;
  HPCON console_ = nullptr;
  UniqueHandle input_write_;
  UniqueHandle output_read_;
  UniqueHandle process_;
  UniqueHandle stop_event_;
  uint32_t process_id_ = 0;
  std::thread reader_;
  std::thread waiter_;
  std::thread writer_;
};

}  // namespace kelvaron
