// The pipe server: instances, clients, and the hand-over of a command to the
// UI thread.
#include "app/shell/SingleInstance.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "app/shell/PipeOwner.h"
#include "app/shell/SingleInstanceHooks.h"
#include "core/base/Log.h"
#include "core/signal/UiThread.h"

namespace kelvaron {
namespace {

enum class IoWait { Done, TimedOut, Stopped, Failed };

// Finishes an overlapped call that returned `ok`: waits at most `ms` for it or
// for the stop event; a time-out or a stop cancels the call and waits until
// the cancellation is through, so `ov` and the buffer are free again.
IoWait finish_io(HANDLE handle, BOOL ok, OVERLAPPED* ov, HANDLE stop, DWORD ms, DWORD* bytes) {
  *bytes = 0;
  if (!ok && GetLastError() != ERROR_IO_PENDING) return IoWait::Failed;
  const HANDLE waits[2] = {ov->hEvent, stop};
  const DWORD count = stop ? 2 : 1;
  const DWORD r = WaitForMultipleObjects(count, waits, FALSE, ms);
  if (r == WAIT_OBJECT_0) {
    return GetOverlappedResult(handle, ov, bytes, FALSE) ? IoWait::Done : IoWait::Failed;
  }
  CancelIoEx(handle, ov);
  DWORD ignored = 0;
  GetOverlappedResult(handle, ov, &ignored, TRUE);
  return r == WAIT_OBJECT_0 + 1 ? IoWait::Stopped : IoWait::TimedOut;
}

bool is_set(HANDLE event) { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

bool client_trusted(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) return false;
#if defined(KELVARON_TEST_BUILD)
  if (const auto& trust = single_instance_hooks().trust) return trust(pid);
#endif
  if (pid == GetCurrentProcessId()) return true;
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  const DWORD mine = integrity_level(GetCurrentProcess());
  const DWORD theirs = integrity_level(process.get());
  return mine != 0 && theirs != 0 && theirs >= mine;
}

// How the reading of one client's text ended.
enum class TextEnd {
  Line,    // a line feed came: the client waits for its receipt
  Closed,  // the client closed its end: a write-only sender
  Cut,     // time-out, stop, or too long without a line feed
};

// The state a command handed to the UI thread shares with its task.
constexpr int kHandWaiting = 0;
constexpr int kHandRunning = 1;
constexpr int kHandTaken = 2;
constexpr int kHandRefused = 3;
constexpr int kHandAbandoned = 4;

struct HandState {
  std::atomic<int> status{kHandWaiting};
  UniqueHandle done;
};

}  // namespace

std::string pipe_verb(const std::string& command) {
  std::string verb = command.substr(0, std::min(command.find('\t'), kMaxPipeVerbBytes));
  // The verb goes into log lines: a sender must not be able to start a line of its own.
  for (char& c : verb) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return verb;
}

void single_instance_names(const std::wstring& profile, SingleInstance* out) {
  const std::wstring base = kSingleInstanceBase + (profile.empty() ? std::wstring(L"default") : profile);
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  out->mutex_name = L"Local\\" + base;
  out->pipe_name = L"\\\\.\\pipe\\" + base + L"." + std::to_wstring(session);
}

SingleInstance::~SingleInstance() {
  stop();
  mutex.reset();
  on_command = nullptr;
}

UniqueHandle SingleInstance::create_instance(bool first) {
#if defined(KELVARON_TEST_BUILD)
  if (const auto& fail = single_instance_hooks().create_error) {
    if (const DWORD error = fail()) {
      SetLastError(error);
      return {};
    }
  }
#endif
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), open_mode,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, kPipeOutBufferBytes, kPipeInBufferBytes, 0, &attributes);
  return pipe == INVALID_HANDLE_VALUE ? UniqueHandle() : UniqueHandle(pipe);
}

bool SingleInstance::serve(PipeCommandFn callable) {
  if (thread.joinable()) return true;
  on_command = std::move(callable);
  stop_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop_event) {
    LOG_ERROR("single-instance pipe unavailable (%lu)", GetLastError());
    on_command = nullptr;
    return false;
  }
  descriptor = own_user_pipe_descriptor();
  UniqueHandle first = descriptor ? create_instance(true) : UniqueHandle();
  if (!first) {
    LOG_ERROR("single-instance pipe unavailable (%lu)", descriptor ? GetLastError() : ERROR_INVALID_SECURITY_DESCR);
    on_command = nullptr;
    stop_event.reset();
    return false;
  }
  first.reset();
  thread = std::thread([this] { pipe_loop(); });
  return true;
}

void SingleInstance::stop() {
  if (stop_event) SetEvent(stop_event.get());
  if (thread.joinable()) thread.join();
  stop_event.reset();
}

void SingleInstance::pipe_loop() {
  UniqueHandle io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!io) {
    LOG_ERROR("single-instance pipe: no event for its I/O (%lu), serving nothing", GetLastError());
    WaitForSingleObject(stop_event.get(), INFINITE);
    return;
  }
  UniqueHandle next = create_instance(false);
  for (;;) {
    UniqueHandle instance = std::move(next);
    if (is_set(stop_event.get())) return;
    if (!instance) {
      if (WaitForSingleObject(stop_event.get(), kPipeRetryCreateMs) == WAIT_OBJECT_0) return;
      next = create_instance(false);
      continue;
    }
    OVERLAPPED ov{};
    ov.hEvent = io.get();
    ResetEvent(io.get());
    const BOOL ok = ConnectNamedPipe(instance.get(), &ov);
    const DWORD error = ok ? 0 : GetLastError();
    // A client that came and went before the connect still counts: it read
    // as a closed, empty text, which is "raise".
    bool connected = ok || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA;
    if (!connected && error == ERROR_IO_PENDING) {
      DWORD ignored = 0;
      connected = finish_io(instance.get(), FALSE, &ov, stop_event.get(), INFINITE, &ignored) == IoWait::Done;
    }
    if (connected) {
      next = create_instance(false);  // so that a following client finds one
      take_client(instance.get(), io.get());
      DisconnectNamedPipe(instance.get());
    } else if (!is_set(stop_event.get())) {
      next = create_instance(false);
    }
  }
}

void SingleInstance::take_client(HANDLE pipe, HANDLE io) {
  const bool trusted = client_trusted(pipe);
  std::string text;
  TextEnd end = TextEnd::Cut;
  char chunk[kPipeReadChunkBytes];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = io;
    ResetEvent(io);
    DWORD got = 0;
    const BOOL ok = ReadFile(pipe, chunk, sizeof chunk, nullptr, &ov);
    const IoWait r = finish_io(pipe, ok, &ov, stop_event.get(), kPipeReadWaitMs, &got);
    if (r == IoWait::Failed || (r == IoWait::Done && got == 0)) {
      end = TextEnd::Closed;
      break;
    }
    if (r != IoWait::Done) break;  // time-out or stop: cut short
    text.append(chunk, got);
    const size_t feed = text.find('\n');
    // The limit holds for the line itself, however the reads split it.
    if (feed != std::string::npos && feed <= kMaxPipeCommandBytes) {
      text.resize(feed);
      end = TextEnd::Line;
      break;
    }
    if (text.size() > kMaxPipeCommandBytes) break;
  }
  if (text.empty()) text = "raise";
  const std::string verb = pipe_verb(text);
  if (is_set(stop_event.get())) {
    LOG_INFO("single-instance pipe: '%s' arrived while quitting, not taken", verb.c_str());
    return;
  }
  // A text that neither ended at a line feed nor with the sender's close is
  // not the whole command: running its start could run something else.
  if (end == TextEnd::Cut) {
    LOG_WARN("single-instance pipe: '%s' was cut short (no line feed within %lu ms or %zu bytes), not taken",
             verb.c_str(), kPipeReadWaitMs, kMaxPipeCommandBytes);
    return;
  }
  if (end == TextEnd::Line && !PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, nullptr)) {
    LOG_INFO("single-instance pipe: '%s' was given up by the sender, not taken", verb.c_str());
    return;
  }
  // A sender that waits for no receipt (it closed its end, or could only
  // write) cannot try again: its command runs whenever the window gets to
  // it, however long the window is busy.
  if (end == TextEnd::Closed) {
    run_on_ui_later(text, trusted);
    return;
  }
  if (!hand_to_ui(text, trusted)) {
    LOG_WARN("single-instance pipe: '%s' not taken by the window (quitting, not ready or busy), no receipt",
             verb.c_str());
    return;
  }
  if (end != TextEnd::Line) return;
  OVERLAPPED ov{};
  ov.hEvent = io;
  ResetEvent(io);
  const char receipt = static_cast<char>(kPipeReceipt);
  DWORD bytes = 0;
  const BOOL wrote = WriteFile(pipe, &receipt, 1, nullptr, &ov);
  if (finish_io(pipe, wrote, &ov, stop_event.get(), kPipeReceiptWriteMs, &bytes) != IoWait::Done) return;
  // One more read lets the client take the receipt and close its end before
  // the instance is disconnected (which would discard the unread byte).
  ov = OVERLAPPED{};
  ov.hEvent = io;
  ResetEvent(io);
  const BOOL read = ReadFile(pipe, chunk, sizeof chunk, nullptr, &ov);
  finish_io(pipe, read, &ov, stop_event.get(), kPipeLingerMs, &bytes);
}

void SingleInstance::run_on_ui_later(const std::string& command, bool trusted) {
  post_to_ui([callable = on_command, command, trusted] {
    if (!callable || !callable(command, trusted)) {
      LOG_WARN("single-instance pipe: '%s' refused by the window (quitting or not ready)", pipe_verb(command).c_str());
    }
  });
}

bool SingleInstance::hand_to_ui(const std::string& command, bool trusted) {
  auto state = std::make_shared<HandState>();
  state->done.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->done) return false;
  post_to_ui([state, callable = on_command, command, trusted] {
    int expected = kHandWaiting;
    if (!state->status.compare_exchange_strong(expected, kHandRunning)) return;
    const bool taken = callable && callable(command, trusted);
    state->status.exchange(taken ? kHandTaken : kHandRefused);
    SetEvent(state->done.get());
  });
  const HANDLE waits[2] = {state->done.get(), stop_event.get()};
  WaitForMultipleObjects(stop_event ? 2 : 1, waits, FALSE, kHandToUiWaitMs);
  int expected = kHandWaiting;
  if (state->status.compare_exchange_strong(expected, kHandAbandoned)) return false;
  return expected != kHandRefused;
}

}  // namespace kelvaron
