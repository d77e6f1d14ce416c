/*
 * Runs a child over inherited pipes (start) or over two loopback sockets (start_unix) and collects
 * its output in the same two stores. Two reader threads cut the bytes into lines; take_line files
 * them under mutex_ and wakes the waiters, which scan by index, so a caller can pass an earlier
 * event_count() as `from` to skip old events. Ending keeps one order: kill, close the input, end
 * the readers, join them, close the process handle. winsock2.h comes first because windows.h could
 * otherwise bring in the older winsock.h.
 */
#include <winsock2.h>

#include "support/ScriptedProcess.h"

#include <utility>

#include <chrono>

#include "support/Loopback.h"
#include "support/TestSupport.h"

namespace kvtest {

namespace {

// The line end_readers writes after all the child wrote; no program writes it.
constexpr char kReadersEnd[] = "\x1e kvtest: the child has ended \x1e";

// The select bounds the wait, which accept alone cannot do. A timeout of 1500 ms becomes 1 s and
// 500000 microseconds.
SOCKET accept_within(SOCKET listener, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(listener, &set);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (select(0, &set, nullptr, nullptr, &tv) != 1) return INVALID_SOCKET;
  return accept(listener, nullptr, nullptr);
}

}  // namespace

ScriptedProcess::~ScriptedProcess() {
  kill();
  if (unix_) {
    // The program sees its input end and quits; its output closes then.
    for (int i = 0; i < 300 && io_open_.load(); ++i) Sleep(100);
    // Reached after at most 300 waits of 100 ms, about 30 seconds. Closing the sockets also ends a
    // recv that still blocks, so the joins below can return.
    closesocket(io_socket_);
    closesocket(err_socket_);
  }
  if (stdin_write_) CloseHandle(stdin_write_);
  end_readers();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (process_) CloseHandle(process_);
}

// Runs only after kill, because the marker must follow all the child wrote. Handles are left null,
// so a second call, as from the destructor after reset, writes nothing.
void ScriptedProcess::end_readers() {
  for (HANDLE* wake : {&out_wake_, &err_wake_}) {
    if (!*wake) continue;
    const std::string line = std::string(kReadersEnd) + "\n";
    DWORD written = 0;
    WriteFile(*wake, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(std::exchange(*wake, nullptr));
  }
}

bool ScriptedProcess::start(const std::wstring& command_line) {
  if (process_) return false;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, err_read = nullptr,
         err_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0) || !CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0))
    return false;
  // All six ends were created inheritable; this program's three are taken back here. A child
  // holding the write end of its own input would never see that input end.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = err_write;
  // CreateProcessW may modify its command line, hence a writable copy with its own terminator.
  std::vector<wchar_t> cmd(command_line.begin(), command_line.end());
  cmd.push_back(L'\0');
  PROCESS_INFORMATION pi{};
  const BOOL started = create_process(cmd.data(), TRUE, &si, &pi);
  CloseHandle(in_read);
  // Kept, not inheritable, for end_readers.
  SetHandleInformation(out_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_write, HANDLE_FLAG_INHERIT, 0);
  if (!started) {
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(in_write);
    CloseHandle(out_read);
    CloseHandle(err_read);
    return false;
  }
  out_wake_ = out_write;
  err_wake_ = err_write;
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  stdin_write_ = in_write;
  // Each reader owns its read end and closes it when its loop ends, so no member keeps it.
  out_reader_ = std::thread([this, out_read] { read_loop(out_read, true); });
  err_reader_ = std::thread([this, err_read] { read_loop(err_read, false); });
  return true;
}

bool ScriptedProcess::start_unix(const std::wstring& launcher, const std::wstring& command_line) {
  if (process_ || unix_) return false;
  uint16_t io_port = 0, err_port = 0;
  // Both listeners must exist before the launch, because their port numbers are part of the
  // command line.
  const SOCKET io_listener = listen_loopback(1, &io_port);
  const SOCKET err_listener = listen_loopback(1, &err_port);
  bool ok = io_listener != INVALID_SOCKET && err_listener != INVALID_SOCKET;
  if (ok) {
    std::wstring cmd = L"Z:\\bin\\bash " + launcher + L" " + std::to_wstring(io_port) + L" " +
                       std::to_wstring(err_port) + L" " + command_line;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // The launcher is a Linux program: Wine fills its process information
    // with whatever its stack held, so nothing in it is closed (that closed
    // handles of this program).
    PROCESS_INFORMATION pi{};
    ok = create_process(cmd.data(), FALSE, &si, &pi) != 0;
  }
  // The launcher connects its two streams in this order, before Wine starts.
  const SOCKET io = ok ? accept_within(io_listener, 60000) : INVALID_SOCKET;
  const SOCKET err = io != INVALID_SOCKET ? accept_within(err_listener, 60000) : INVALID_SOCKET;
  if (io_listener != INVALID_SOCKET) closesocket(io_listener);
  if (err_listener != INVALID_SOCKET) closesocket(err_listener);
  // The second accept is tried only after the first succeeded, so this one check covers a failed
  // listener, a failed launch and either time-out.
  if (err == INVALID_SOCKET) {
    if (io != INVALID_SOCKET) closesocket(io);
    return false;
  }
  unix_ = true;
  io_socket_ = io;
  err_socket_ = err;
  // Set before the reader starts; otherwise a program that ended at once could have its false
  // overwritten by this true.
  io_open_ = true;
  out_reader_ = std::thread([this, io] { read_socket_loop(io, true); });
  err_reader_ = std::thread([this, err] { read_socket_loop(err, false); });
  return true;
}

// Runs on the reader threads. With `events` set, a line that is not a JSON object is dropped; the
// false passed to parse turns bad input into a discarded value instead of an exception.
void ScriptedProcess::take_line(std::string line, bool events) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::lock_guard<std::mutex> lock(mutex_);
  if (events) {
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) events_.push_back(std::move(parsed));
  } else {
    logs_.push_back(std::move(line));
  }
  changed_.notify_all();
}

// A line may span several reads, so the unfinished tail stays in pending: after "ab" and then
// "c\nd", take_line gets "abc" while "d" waits.
void ScriptedProcess::read_loop(HANDLE pipe, bool events) {
  std::string pending;
  char buffer[4096];
  DWORD got = 0;
  bool ended = false;
  while (!ended && ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    pending.append(buffer, got);
    size_t end;
    while (!ended && (end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // After a last line the child left unfinished, the marker ends it.
      const size_t marker = line.rfind(kReadersEnd);
      // The marker must close the line; sizeof counts the terminating zero, hence the minus one.
      // For "abc" plus the marker it is found at 3, and the erase leaves "abc" to deliver. A
      // marker alone leaves nothing to deliver.
      ended = marker != std::string::npos && marker + sizeof kReadersEnd - 1 == line.size();
      if (ended) line.erase(marker);
      if (!ended || !line.empty()) take_line(std::move(line), events);
    }
  }
  CloseHandle(pipe);
}

void ScriptedProcess::read_socket_loop(uintptr_t socket, bool events) {
  std::string pending;
  char buffer[4096];
  int got = 0;
  while ((got = recv(socket, buffer, sizeof buffer, 0)) > 0) {
    pending.append(buffer, static_cast<size_t>(got));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      take_line(pending.substr(0, end), events);
      pending.erase(0, end + 1);
    }
  }
  // Only the output reader clears this; running(), reset and the destructor take it as the
  // program's end.
  if (events) io_open_ = false;
}

// dump() without an indent escapes newlines inside strings, so the one added here is the only one
// and ends the command. A partial write counts as failure.
bool ScriptedProcess::send(const nlohmann::json& command) {
  const std::string line = command.dump() + "\n";
  if (unix_)
    return ::send(io_socket_, line.data(), static_cast<int>(line.size()), 0) == static_cast<int>(line.size());
  if (!stdin_write_) return false;
  DWORD written = 0;
  return WriteFile(stdin_write_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
         written == line.size();
}

// `match` runs with mutex_ held, so it must not call methods that lock it, such as events(). With
// `from` 3 and two events stored, the wait goes on until a fourth arrives.
nlohmann::json ScriptedProcess::wait_event(const std::function<bool(const nlohmann::json&)>& match, int timeout_ms,
                                           size_t from, size_t* index) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t next = from;
  while (true) {
    for (; next < events_.size(); ++next) {
      if (match(events_[next])) {
        if (index) *index = next;
        return events_[next];
      }
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // An event may be filed between the time-out and getting the lock back, so the rest is
      // checked once more.
      for (; next < events_.size(); ++next)
        if (match(events_[next])) {
          if (index) *index = next;
          return events_[next];
        }
      return nlohmann::json::object();
    }
  }
}

nlohmann::json ScriptedProcess::wait_for(const std::string& name, int timeout_ms, size_t from) {
  return wait_event(
      [&](const nlohmann::json& e) {
        // contains comes first because operator[] on a const object requires the key to exist.
        return (e.contains("event") && e["event"] == name) || (e.contains("signal") && e["signal"] == name);
      },
      timeout_ms, from);
}

// The scan starts at the first stored line, so text logged before the call matches at once.
bool ScriptedProcess::wait_log(const std::string& text, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t next = 0;
  while (true) {
    for (; next < logs_.size(); ++next)
      if (logs_[next].find(text) != std::string::npos) return true;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; next < logs_.size(); ++next)
        if (logs_[next].find(text) != std::string::npos) return true;
      return false;
    }
  }
}

bool ScriptedProcess::has_log(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& line : logs_)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

size_t ScriptedProcess::event_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

std::vector<nlohmann::json> ScriptedProcess::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> ScriptedProcess::logs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return logs_;
}

long ScriptedProcess::wait_exit(int timeout_ms) {
  // start_unix leaves no process handle, so such a program gives -1 here even after it has ended.
  if (!process_) return -1;
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return static_cast<long>(code);
}

void ScriptedProcess::kill() {
  // A program started through a launcher ends when its input closes.
  if (unix_) shutdown(io_socket_, SD_SEND);
  if (process_ && WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
    // TerminateProcess can return before the process is gone, hence the wait; wait_exit then
    // reports 99.
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 5000);
  }
}

void ScriptedProcess::reset() {
  kill();
  if (unix_) {
    for (int i = 0; i < 300 && io_open_.load(); ++i) Sleep(100);
    closesocket(std::exchange(io_socket_, 0));
    closesocket(std::exchange(err_socket_, 0));
    unix_ = false;
  }
  if (stdin_write_) CloseHandle(std::exchange(stdin_write_, nullptr));
  end_readers();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (process_) CloseHandle(std::exchange(process_, nullptr));
  // Cleared only after the joins, since a reader still running could add the old child's lines to
  // the next one's.
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
  logs_.clear();
}

bool ScriptedProcess::running() const {
  if (unix_) return io_open_.load();
  return process_ && WaitForSingleObject(process_, 0) != WAIT_OBJECT_0;
}

}  // namespace kvtest
