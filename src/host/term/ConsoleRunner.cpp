/*
 * Runs a shell on a pseudo console and moves bytes between its pipes and the TermRunner interface.
 * start() builds things in a fixed order: pipes, console, attribute list, process, stop event,
 * then the threads. Output flows from the pipe through read_loop to on_output, and input flows
 * from the base class's queue through write_loop to the other pipe. Closing the console is what
 * ends the output, whether the shell exited or stop() was called. A runner is good for one start,
 * and stop() also serves as the cleanup for a start that failed halfway.
 */
#include "host/term/ConsoleRunner.h"

#include <vector>

#include "core/base/Log.h"
#include "core/shell/Launch.h"

namespace kelvaron {

namespace {

using CreatePseudoConsoleFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, HPCON*);
using ResizePseudoConsoleFn = HRESULT(WINAPI*)(HPCON, COORD);
using ClosePseudoConsoleFn = void(WINAPI*)(HPCON);

struct PseudoConsoleApi {
  CreatePseudoConsoleFn create = nullptr;
  ResizePseudoConsoleFn resize = nullptr;
  ClosePseudoConsoleFn close = nullptr;
  bool present() const { return create && resize && close; }
};

// The functions are looked up at run time so that the program still loads on a Windows whose
// kernel32.dll lacks them. The static makes the lookup happen once, also when several threads
// arrive together.
const PseudoConsoleApi& pseudo_console_api() {
  static const PseudoConsoleApi api = [] {
    PseudoConsoleApi a;
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return a;
    a.create = reinterpret_cast<CreatePseudoConsoleFn>(GetProcAddress(kernel, "CreatePseudoConsole"));
    a.resize = reinterpret_cast<ResizePseudoConsoleFn>(GetProcAddress(kernel, "ResizePseudoConsole"));
    a.close = reinterpret_cast<ClosePseudoConsoleFn>(GetProcAddress(kernel, "ClosePseudoConsole"));
    return a;
  }();
  return api;
}

// COORD holds signed 16-bit values, so sizes must not exceed 32767 or they would wrap.
COORD console_size(uint32_t cols, uint32_t rows) {
  return COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)};
}

#if defined(KELVARON_TEST_BUILD)
std::mutex g_test_command_mutex;
std::wstring g_test_command;
#endif

std::wstring shell_command_line(bool powershell) {
#if defined(KELVARON_TEST_BUILD)
  {
    std::lock_guard<std::mutex> lock(g_test_command_mutex);
    if (!g_test_command.empty()) return g_test_command;
  }
#endif
  return term_shell_command(powershell);
}

std::wstring user_profile_folder() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buffer, MAX_PATH);
  // With too small a buffer the call returns the size it needs, not a length written, so anything
  // from MAX_PATH up counts as no folder. start() then passes a null folder.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(buffer, n);
}

// Owner of an initialised attribute list.
class AttributeList {
 public:
  bool init() {
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return false;
    storage_.resize(size);
    // The list lives inside storage_, which must not be resized again while list_ is in use.
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return false;
    }
    return true;
  }
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<uint8_t> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

bool pseudo_console_available() { return pseudo_console_api().present(); }

std::wstring term_shell_command(bool powershell) {
  wchar_t buffer[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  const std::wstring system = n == 0 || n >= MAX_PATH ? std::wstring(L"C:\\Windows\\System32") : std::wstring(buffer, n);
  if (powershell) return L"\"" + system + L"\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoLogo";
  return L"\"" + system + L"\\cmd.exe\"";
}

#if defined(KELVARON_TEST_BUILD)
void set_term_shell_command_for_tests(const std::wstring& command_line) {
  std::lock_guard<std::mutex> lock(g_test_command_mutex);
  g_test_command = command_line;
}
#endif

// The threads must be joined here, before the base class's queue and mutex that the writer uses
// are destroyed.
ConsoleRunner::~ConsoleRunner() { stop(); }

// The error code arrives as an argument, so callers read GetLastError before the cleanup in stop()
// can overwrite it.
bool ConsoleRunner::fail(std::string* error, const char* step, unsigned long code) {
  if (error) *error = std::string(step) + " (" + std::to_string(code) + ")";
  stop();
  return false;
}

bool ConsoleRunner::start(TermStart start, std::string* error) {
  // started_ is not reset after a failure, so a failed runner cannot be started again.
  if (started_) return false;
  started_ = true;
  const PseudoConsoleApi& api = pseudo_console_api();
  if (!api.present()) {
    if (error) *error = "this Windows has no pseudo console";
    stop();
    return false;
  }
  start_ = std::move(start);

  HANDLE input_read = nullptr;
  HANDLE input_write = nullptr;
  if (!CreatePipe(&input_read, &input_write, nullptr, 0)) return fail(error, "input pipe", GetLastError());
  UniqueHandle console_input(input_read);
  input_write_.reset(input_write);
  HANDLE output_read = nullptr;
  HANDLE output_write = nullptr;
  if (!CreatePipe(&output_read, &output_write, nullptr, 0)) return fail(error, "output pipe", GetLastError());
  // Held only until the console exists. While this process kept a write end open, the reader would
  // not see the output pipe end.
  UniqueHandle console_output(output_write);
  output_read_.reset(output_read);

  HPCON console = nullptr;
  const HRESULT hr =
      api.create(console_size(start_.cols, start_.rows), console_input.get(), console_output.get(), 0, &console);
  // The console holds its own references to its ends of the pipes.
  console_input.reset();
  console_output.reset();
  if (FAILED(hr)) return fail(error, "CreatePseudoConsole", static_cast<unsigned long>(hr));
  {
    std::lock_guard<std::mutex> lock(console_mutex_);
    console_ = console;
  }

  AttributeList attributes;
  if (!attributes.init()) return fail(error, "attribute list", GetLastError());
  // The attribute takes the console handle itself as its value, not a pointer to it.
  if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof(console),
                                 nullptr, nullptr)) {
    return fail(error, "CreateProcess", GetLastError());
  }

  std::wstring command = shell_command_line(start_.powershell);
  const std::wstring folder = user_profile_folder();
  STARTUPINFOEXW info{};
  // With EXTENDED_STARTUPINFO_PRESENT the size must be that of the extended structure.
  info.StartupInfo.cb = sizeof(info);
  info.lpAttributeList = attributes.get();
  PROCESS_INFORMATION process{};
  if (!launch_process(nullptr, command, EXTENDED_STARTUPINFO_PRESENT, &info.StartupInfo, &process,
                      "the remote terminal's shell", LaunchRule::Refuse, folder.empty() ? nullptr : folder.c_str())) {
    return fail(error, "CreateProcess", GetLastError());
  }
  CloseHandle(process.hThread);
  process_.reset(process.hProcess);
  process_id_ = process.dwProcessId;

  // Manual reset, so once set it stays signalled and a waiter that arrives late still sees it.
  stop_event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop_event_) return fail(error, "stop event", GetLastError());
  // The threads start last because they use process_, stop_event_ and the pipe handles without a
  // lock.
  reader_ = std::thread([this] { read_loop(); });
  waiter_ = std::thread([this] { wait_loop(); });
  writer_ = std::thread([this] { write_loop(); });
  return true;
}

void ConsoleRunner::close_console() {
  std::lock_guard<std::mutex> lock(console_mutex_);
  // Both the waiter and stop() can come here; the null check under the lock makes the second close
  // a no-op.
  if (!console_) return;
  pseudo_console_api().close(console_);
  console_ = nullptr;
}

bool ConsoleRunner::resize(uint32_t cols, uint32_t rows) {
  std::lock_guard<std::mutex> lock(console_mutex_);
  if (!console_) return false;
  const HRESULT hr = pseudo_console_api().resize(console_, console_size(cols, rows));
  // A refused size is only logged: the return value tells whether the console is open, not whether
  // the resize took effect.
  if (FAILED(hr)) LOG_WARN("terminal: ResizePseudoConsole failed 0x%08lx", static_cast<unsigned long>(hr));
  return true;
}

void ConsoleRunner::read_loop() {
  std::vector<uint8_t> block(kTermReadBlock);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(output_read_.get(), block.data(), static_cast<DWORD>(block.size()), &got, nullptr) || got == 0) break;
    // While stopping, output is still read but dropped, because ClosePseudoConsole can wait until
    // the remaining output has been drained.
    if (!stopping() && start_.on_output) start_.on_output(block.data(), got);
  }
  if (stopping()) return;
  // The output can end slightly before the process does. Asked too early, GetExitCodeProcess would
  // report STILL_ACTIVE (259) in place of the real code.
  WaitForSingleObject(process_.get(), kTermExitWaitMs);
  DWORD code = 0;
  GetExitCodeProcess(process_.get(), &code);
  if (start_.on_exit) start_.on_exit(code);
}

void ConsoleRunner::wait_loop() {
  const HANDLE handles[2] = {process_.get(), stop_event_.get()};
  // The console outlives its shell, so without this wait and close the reader would stay in
  // ReadFile after the shell had ended.
  WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  close_console();
}

void ConsoleRunner::write_loop() {
  std::vector<uint8_t> batch;
  while (wait_input(&batch)) {
    size_t at = 0;
    while (at < batch.size() && !stopping()) {
      DWORD wrote = 0;
      // A write may take only part of the batch, so the loop continues from what was written. It
      // can also block when the shell does not read, which is why stop() cancels pending I/O.
      if (!WriteFile(input_write_.get(), batch.data() + at, static_cast<DWORD>(batch.size() - at), &wrote, nullptr)) {
        return;
      }
      at += wrote;
    }
  }
}

void ConsoleRunner::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The order matters. The flag makes the reader drop output and the writer leave its queue; the
  // event then lets the waiter close the console, which ends the reader; the cancel last frees a
  // writer stuck in WriteFile.
  request_stop();
  if (stop_event_) SetEvent(stop_event_.get());
  if (waiter_.joinable()) {
    waiter_.join();
  } else {
    // No waiter was started, as after a failed start, so the console is closed here.
    close_console();
  }
  if (reader_.joinable()) reader_.join();
  if (input_write_) CancelIoEx(input_write_.get(), nullptr);
  if (writer_.joinable()) writer_.join();
  if (process_) {
    // Closing the console normally ends the shell; one still running after 1500 ms is terminated.
    if (WaitForSingleObject(process_.get(), kTermStopWaitMs) != WAIT_OBJECT_0) TerminateProcess(process_.get(), 1);
    process_.reset();
  }
  input_write_.reset();
  output_read_.reset();
  stop_event_.reset();
}

}  // namespace kelvaron
