// The second launch's side of the pipe: opening it, checking whose it is,
// passing one command, and waiting for the running instance's lock.
#include "app/shell/SingleInstance.h"

#include <algorithm>

#include "app/shell/PipeOwner.h"
#include "app/shell/SingleInstanceHooks.h"
#include "core/base/Log.h"

namespace kelvaron {

#if defined(KELVARON_TEST_BUILD)
namespace {
SingleInstanceTestHooks g_hooks;
}  // namespace
const SingleInstanceTestHooks& single_instance_hooks() { return g_hooks; }
void set_single_instance_hooks_for_tests(SingleInstanceTestHooks hooks) { g_hooks = std::move(hooks); }
#endif

// Two failures are waited out, each with its own limit: a missing pipe by polling every 20 ms, a
// busy one by WaitNamedPipeW. Other errors end the loop at once, with the code left in `error`,
// which deliver reads to choose its fallback.
UniqueHandle open_pipe_until(const std::wstring& pipe_name, DWORD access, ULONGLONG deadline, DWORD* error) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
#if defined(KELVARON_TEST_BUILD)
    if (const auto& fail = single_instance_hooks().open_error) {
      if (const DWORD injected = fail(access)) {
        *error = injected;
        return {};
      }
    }
#endif
    // Identification only: the server may learn who we are, never act as us.
    HANDLE pipe = CreateFileW(pipe_name.c_str(), access, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return UniqueHandle(pipe);
    *error = GetLastError();
    const ULONGLONG now = GetTickCount64();
    if (*error == ERROR_FILE_NOT_FOUND) {
      // The earlier limit wins: with the 2000 ms of a first delivery a missing pipe is given up
      // after about 500 ms, with the 200 ms of a retry after about 200.
      if (now >= std::min(start + kOpenPipeNotFoundMs, deadline)) return {};
      Sleep(kOpenPipeRetryMs);
      continue;
    }
    // The deadline test must come before the subtraction below: past the deadline the unsigned
    // difference would wrap, and to WaitNamedPipeW a 0 means the pipe's default timeout, not "no
    // wait".
    if (*error != ERROR_PIPE_BUSY || now >= deadline) return {};
    // Success only says that an instance became free; another client may take it first, so the
    // loop goes back to CreateFileW.
    if (!WaitNamedPipeW(pipe_name.c_str(), static_cast<DWORD>(deadline - now))) {
      *error = GetLastError();
      if (*error == ERROR_SEM_TIMEOUT) *error = ERROR_PIPE_BUSY;
      return {};
    }
  }
}

// `timeout_ms` bounds only the opening and is shared by both attempts. Write and receipt have
// their own limits, so a two-way call with 2000 ms can wait 2000 + 1000 + 1500 = 4500 ms.
int SingleInstance::deliver(const std::string& command, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  DWORD error = 0;
  bool write_only = false;
  UniqueHandle pipe = open_pipe_until(pipe_name, GENERIC_READ | GENERIC_WRITE, deadline, &error);
  if (!pipe) {
    if (error != ERROR_ACCESS_DENIED) return kDeliverFailed;
    // The attributes and the owner are read from this handle before writing.
    pipe = open_pipe_until(pipe_name, GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL, deadline, &error);
    if (!pipe) return error == ERROR_ACCESS_DENIED ? kDeliverUnreachable : kDeliverFailed;
    write_only = true;
  }
  if (!pipe_server_is_ours(pipe.get())) {
    LOG_WARN("single-instance: %ls is served from another session or by another user, nothing handed over",
             pipe_name.c_str());
    return kDeliverUnreachable;
  }
  // Lets the running instance bring its window to the front. This comes before the write because
  // the command may run as soon as it arrives.
  AllowSetForegroundWindow(ASFW_ANY);
  UniqueHandle io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!io) return kDeliverFailed;
  const std::string message = write_only ? command : command + "\n";
  OVERLAPPED ov{};
  ov.hEvent = io.get();
  DWORD bytes = 0;
  if (!WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), nullptr, &ov) &&
      GetLastError() != ERROR_IO_PENDING) {
    return kDeliverFailed;
  }
  if (WaitForSingleObject(io.get(), kDeliverWriteWaitMs) != WAIT_OBJECT_0) {
    CancelIoEx(pipe.get(), &ov);
    // A cancelled write may still use `ov` and `message`, both locals of this call, so its end is
    // awaited before returning. The read below does the same for `receipt`.
    GetOverlappedResult(pipe.get(), &ov, &bytes, TRUE);
    return kDeliverFailed;
  }
  if (!GetOverlappedResult(pipe.get(), &ov, &bytes, FALSE) || bytes != message.size()) return kDeliverFailed;
  if (write_only) {
    // Blocks until the server has read the text, as this handle cannot read a receipt.
    FlushFileBuffers(pipe.get());
    return kDeliverWriteOnly;
  }
  ov = OVERLAPPED{};
  ov.hEvent = io.get();
  ResetEvent(io.get());
  char receipt = 0;
  if (!ReadFile(pipe.get(), &receipt, 1, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) return kDeliverFailed;
  // Longer than the kHandToUiWaitMs (1000) the UI thread gets to answer, which leaves 500 ms for
  // the receipt to travel.
  if (WaitForSingleObject(io.get(), kDeliverReceiptWaitMs) != WAIT_OBJECT_0) {
    CancelIoEx(pipe.get(), &ov);
    GetOverlappedResult(pipe.get(), &ov, &bytes, TRUE);
    return kDeliverFailed;
  }
  if (!GetOverlappedResult(pipe.get(), &ov, &bytes, FALSE)) return kDeliverFailed;
  return bytes == 1 && static_cast<uint8_t>(receipt) == kPipeReceipt ? kDeliverTaken : kDeliverFailed;
}

int hand_over(SingleInstance& record, const std::string& command) {
  const std::string verb = pipe_verb(command);
  const int first = record.deliver(command, kDeliverFirstMs);
  if (first == kDeliverTaken) return kHandOverTaken;
  if (first == kDeliverWriteOnly) {
    LOG_INFO("single-instance: handed '%s' to an older instance (no receipt)", verb.c_str());
    return kHandOverTaken;
  }
  if (first == kDeliverUnreachable) return kHandOverUnreachable;
  LOG_WARN("single-instance: could not hand '%s' over (no pipe or no receipt: the running instance is quitting, "
           "gone or busy), waiting up to %lu ms for its lock",
           verb.c_str(), kHandOverLockWaitMs);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    // The mutex is created unowned: its existence is the lock, which ends when the last handle
    // closes. The error must be read right after the call, since opening an existing mutex also
    // succeeds.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, record.mutex_name.c_str());
    const DWORD error = GetLastError();
    if (mutex && error != ERROR_ALREADY_EXISTS) {
      record.mutex.reset(mutex);
      break;
    }
    // A handle kept here would itself keep the mutex alive, and later rounds would find it
    // existing even after the other instance had gone.
    if (mutex) CloseHandle(mutex);
    if (!mutex && error != ERROR_ACCESS_DENIED) break;
    const int again = record.deliver(command, kDeliverRetryMs);
    if (again == kDeliverTaken || again == kDeliverWriteOnly) {
      LOG_INFO("single-instance: handed '%s' over after %llu ms of waiting", verb.c_str(), GetTickCount64() - start);
      return kHandOverTaken;
    }
    if (again == kDeliverUnreachable) return kHandOverUnreachable;
    if (GetTickCount64() - start >= kHandOverLockWaitMs) {
      LOG_ERROR("single-instance: the running instance neither took '%s' nor released its lock within %lu ms",
                verb.c_str(), kHandOverLockWaitMs);
      return kHandOverTimedOut;
    }
    Sleep(kHandOverRetrySleepMs);
  }
  LOG_INFO("single-instance: lock acquired after %llu ms, starting with this launch's options",
           GetTickCount64() - start);
  return kHandOverLockTaken;
}

}  // namespace kelvaron
