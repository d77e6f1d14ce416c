// The service process: the control dispatcher's entry, the service's main
// function with its loop, and the extended control handler.
//
// Two threads meet here: the service main thread (the loop and the agent) and
// the dispatcher's handler thread. They share the status record under its
// mutex, the stop flag and the two events of ServiceRun.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>

#include "core/base/UniqueHandle.h"

namespace kelvaron {

constexpr DWORD kServiceLoopWaitMs = 5000;
constexpr DWORD kServicePendingHintMs = 3000;

// The state one running service shares between its two threads.
class ServiceRun {
 public:
  // Creates both events; false when either fails.
  bool create_events();

  // Reports `state` to the service control manager (a test run has no status
  // handle and reports nothing) and keeps it for interrogate.
  void report(DWORD state, DWORD exit_code = 0);
  // Stop or shutdown: reports stop pending, then sets the stop flag and the
  // stop event.
  void request_stop();
  void wake() { SetEvent(wake_.get()); }

  bool stopping() const { return stop_.load(); }
  HANDLE stop_event() const { return stop_event_.get(); }
  HANDLE wake_event() const { return wake_.get(); }
  DWORD state() const;

  SERVICE_STATUS_HANDLE status_handle = nullptr;

 private:
  void report_locked(DWORD state, DWORD exit_code);

  mutable std::mutex mutex_;
  DWORD state_ = SERVICE_START_PENDING;
  std::atomic<bool> stop_{false};
  UniqueHandle stop_event_;
  UniqueHandle wake_;
};

// The run the handler acts on; set by service_main (and by tests).
void set_current_service_run(ServiceRun* run);

DWORD WINAPI service_control_handler(DWORD control, DWORD event_type, void* event_data, void* context);
void WINAPI service_main(DWORD argc, wchar_t** argv);

// The --run-service mode: hands the process to the control dispatcher. 0 when
// it returns success, 1 (with the error logged) otherwise, as when the
// program is started from a shell.
int run_service_dispatcher();

}  // namespace kelvaron
