// One interactive instance per profile and session. The first instance owns a
// named mutex and serves a named pipe; a later launch of the same profile hands
// its request to it over the pipe as one UTF-8 command line and exits. The
// running instance runs the command on its UI thread and confirms with the
// receipt byte 0x06.
//
// The mutex lives in the session's namespace ("Local\..."), but pipe names are
// machine-wide, so the pipe name carries the session id too, every pipe
// instance is owned by the server's own user with an access list for that
// user alone, and a client writes nothing before it has checked that the
// server runs in its session under its user: another account can neither keep
// a second Windows user from starting nor receive a hand-over with its
// password.
//
// Threads: the pipe server thread does all pipe I/O and waiting; commands run
// on the UI thread through post_to_ui. serve and stop are called on the UI
// thread; deliver and hand_over on the thread of a second launch.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "core/base/UniqueHandle.h"
#include "core/shell/Privilege.h"

namespace kelvaron {

using PipeCommandFn = std::function<bool(const std::string& text, bool trusted)>;

constexpr wchar_t kSingleInstanceBase[] = L"Kelvaron.SingleInstance.";
constexpr uint8_t kPipeReceipt = 0x06;
constexpr DWORD kPipeOutBufferBytes = 16;
constexpr DWORD kPipeInBufferBytes = 4096;
constexpr size_t kMaxPipeCommandBytes = 4096;  // a longer text without a line feed is cut short
constexpr size_t kMaxPipeVerbBytes = 64;      // of a verb in a log line
constexpr DWORD kPipeReadChunkBytes = 1024;
constexpr DWORD kPipeReadWaitMs = 400;
constexpr DWORD kPipeReceiptWriteMs = 200;
constexpr DWORD kPipeLingerMs = 1500;        // the server's last read, so the client can take its receipt
constexpr DWORD kPipeRetryCreateMs = 1000;
constexpr DWORD kHandToUiWaitMs = 1000;
constexpr DWORD kDeliverWriteWaitMs = 1000;
constexpr DWORD kDeliverReceiptWaitMs = 1500;
constexpr ULONGLONG kOpenPipeNotFoundMs = 500;  // how long a missing instance is waited for
constexpr DWORD kOpenPipeRetryMs = 20;
constexpr DWORD kDeliverFirstMs = 2000;
constexpr DWORD kDeliverRetryMs = 200;
constexpr DWORD kHandOverLockWaitMs = 15000;
constexpr DWORD kHandOverRetrySleepMs = 100;

// Results of SingleInstance::deliver.
constexpr int kDeliverTaken = 0;
constexpr int kDeliverWriteOnly = 1;
constexpr int kDeliverFailed = 2;
constexpr int kDeliverUnreachable = 3;

// Results of hand_over.
constexpr int kHandOverTaken = 0;
constexpr int kHandOverLockTaken = 1;
constexpr int kHandOverUnreachable = 2;
constexpr int kHandOverTimedOut = 3;

class SingleInstance {
 public:
  SingleInstance() = default;
  ~SingleInstance();  // stop, close the mutex, drop the callable
  SingleInstance(SingleInstance&&) = delete;
  SingleInstance& operator=(SingleInstance&&) = delete;

  // Stores the callable and starts the pipe server thread; true when it runs
  // (when it already ran, the callable given here is dropped).
  bool serve(PipeCommandFn callable);
  // Ends the pipe server: no command is taken any more. Safe when none runs.
  void stop();
  bool serving() const { return thread.joinable(); }

  // One attempt to pass a command: kDeliver*.
  int deliver(const std::string& command, DWORD timeout_ms);

  // Runs a command on the UI thread and waits for its answer at most
  // kHandToUiWaitMs; false when it was refused or did not start in time (it
  // then never runs). Called on the pipe server thread.
  bool hand_to_ui(const std::string& command, bool trusted);
  // Runs a command of a sender that waits for no receipt on the UI thread,
  // however late. Called on the pipe server thread.
  void run_on_ui_later(const std::string& command, bool trusted);

  std::wstring mutex_name;
  std::wstring pipe_name;
  UniqueHandle mutex;
  UniqueHandle stop_event;
  std::thread thread;
  PipeCommandFn on_command;
  SecurityDescriptor descriptor;  // the pipe instances' owner and access list

 private:
  UniqueHandle create_instance(bool first);
  void pipe_loop();
  void take_client(HANDLE pipe, HANDLE io_event);
};

// "Local\Kelvaron.SingleInstance.<profile or default>" and
// "\\.\pipe\Kelvaron.SingleInstance.<profile or default>.<session id>".
void single_instance_names(const std::wstring& profile, SingleInstance* out);

// Opens the pipe, retrying while no instance is free (at most
// kOpenPipeNotFoundMs) or while all are busy (until the deadline, a
// GetTickCount64 value). Null with `error` set on failure.
UniqueHandle open_pipe_until(const std::wstring& pipe_name, DWORD access, ULONGLONG deadline, DWORD* error);

// Passes a command to the running instance, waiting for its mutex when it
// does not answer: kHandOver*. Only the verb is ever logged.
int hand_over(SingleInstance& record, const std::string& command);

// The text up to the first tab, at most kMaxPipeVerbBytes, control
// characters as "?": what log lines show of a command.
std::string pipe_verb(const std::string& command);

#if defined(KELVARON_TEST_BUILD)
// Stand-ins for what Wine cannot show: a failing pipe creation, a pipe that
// can only be opened for writing, and the integrity comparison that decides
// whether a client is trusted (every process is High under Wine). An empty
// member keeps the real call; the record as a whole is replaced.
struct SingleInstanceTestHooks {
  std::function<DWORD()> create_error;                // non-zero: creating a pipe instance fails so
  std::function<DWORD(DWORD access)> open_error;      // non-zero: opening with `access` fails so
  std::function<bool(DWORD client_pid)> trust;
};
void set_single_instance_hooks_for_tests(SingleInstanceTestHooks hooks);
#endif

}  // namespace kelvaron
