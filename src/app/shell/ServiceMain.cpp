/*
 * Runs the service process from the dispatcher to the final stopped report. The control handler
 * runs on another thread than service_main and reaches it through a global pointer to the current
 * ServiceRun; it only reports states and signals events. The main loop waits for those events or a
 * timeout, then tends the agent and the updater. The pointer must be set before controls are
 * accepted and cleared before the ServiceRun, a local of service_main, goes away.
 */
#include "app/shell/ServiceMain.h"

#include <wtsapi32.h>

#include <memory>

#include "app/shell/Service.h"
#include "app/shell/ServiceAgent.h"
#include "app/shell/ServiceUpdate.h"
#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

// Null outside a run; the handler checks for that on each control.
std::atomic<ServiceRun*> g_run{nullptr};
std::atomic<DWORD> g_checkpoint{0};

// No controls are accepted while starting, because the stop event that request_stop signals does
// not exist yet.
DWORD accepted_controls(DWORD state) {
  return state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SESSIONCHANGE;
}

bool is_pending(DWORD state) { return state != SERVICE_RUNNING && state != SERVICE_STOPPED; }

}  // namespace

// The stop event is manual-reset and stays set once signalled. The wake event resets itself with
// the wait it ends, so several wakes during one pass lead to a single further pass.
bool ServiceRun::create_events() {
  stop_event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  wake_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  return stop_event_ && wake_;
}

// The caller holds mutex_, which keeps the stored state and the reported one in step. The
// checkpoint has to rise between pending reports to show progress; for other states it is 0.
void ServiceRun::report_locked(DWORD state, DWORD exit_code) {
  state_ = state;
  if (!status_handle) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted_controls(state);
  status.dwWin32ExitCode = exit_code;
  status.dwCheckPoint = is_pending(state) ? ++g_checkpoint : 0;
  status.dwWaitHint = is_pending(state) ? kServicePendingHintMs : 0;
  SetServiceStatus(status_handle, &status);
}

void ServiceRun::report(DWORD state, DWORD exit_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  report_locked(state, exit_code);
}

// The pending state is reported before the loop is told to stop. In the other order service_main
// could report SERVICE_STOPPED first and have it overwritten by SERVICE_STOP_PENDING.
void ServiceRun::request_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    report_locked(SERVICE_STOP_PENDING, 0);
  }
  stop_.exchange(true);
  SetEvent(stop_event_.get());
}

DWORD ServiceRun::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void set_current_service_run(ServiceRun* run) { g_run.store(run); }

DWORD WINAPI service_control_handler(DWORD control, DWORD event_type, void*, void*) {
  ServiceRun* run = g_run.load();
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (run) run->request_stop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      if (run) run->report(run->state());
      return NO_ERROR;
    case SERVICE_CONTROL_SESSIONCHANGE:
      // Only a console connect, a logon or an unlock wakes the loop, as these can call for an
      // agent. Other session changes wait for the next timeout.
      if (run && (event_type == WTS_CONSOLE_CONNECT || event_type == WTS_SESSION_LOGON ||
                  event_type == WTS_SESSION_UNLOCK)) {
        run->wake();
      }
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, wchar_t**) {
  const bool system_host = has_whole_argument(GetCommandLineW(), L"--system-host");
  ServiceRun run;
  run.status_handle = RegisterServiceCtrlHandlerExW(kServiceName, service_control_handler, nullptr);
  if (!run.status_handle) return;
  set_current_service_run(&run);
  run.report(SERVICE_START_PENDING);
  if (!run.create_events()) {
    LOG_ERROR("service: CreateEvent failed (%lu)", GetLastError());
    run.report(SERVICE_STOPPED, ERROR_NOT_ENOUGH_MEMORY);
    set_current_service_run(nullptr);
    return;
  }
  run.report(SERVICE_RUNNING);
  LOG_INFO("service: running (session 0), tracking active console session");

  const AgentSystem agents = real_agent_system(system_host);
  AgentSlot slot;
  // The first agent is launched before the loop, which would otherwise begin with a wait of up to
  // kServiceLoopWaitMs.
  const DWORD session = agents.console_session();
  if (session != 0 && session != kNoConsoleSession) launch_agent(session, slot, agents);
  std::unique_ptr<ServiceUpdater> updater;
  // Read once per run, so a changed policy takes effect at the next start of the service.
  if (service_policy_no_auto_update()) {
    LOG_INFO("service: automatic update is turned off by policy");
  } else {
    updater = std::make_unique<ServiceUpdater>(make_service_update_hooks());
  }

  const HANDLE events[] = {run.stop_event(), run.wake_event()};
  while (!run.stopping()) {
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, kServiceLoopWaitMs);
    // Index 0 is the stop event and wins when both are signalled; a failed wait also leaves the
    // loop. A wake and a timeout get the same treatment.
    if (woke != WAIT_OBJECT_0 + 1 && woke != WAIT_TIMEOUT) break;
    tend_agent(slot, agents);
    if (updater) updater->tick(now_ms());
  }
  updater.reset();  // cancels a running download and joins its worker
  end_system_agent(slot, agents);
  slot.process.reset();
  // The handler must no longer find `run` once this function returns. SERVICE_STOPPED comes last
  // because the process may end soon after it.
  set_current_service_run(nullptr);
  run.report(SERVICE_STOPPED);
}

// Blocks until the service has stopped. It fails when the service control manager did not start
// the process, for example when --run-service is typed by hand.
int run_service_dispatcher() {
  wchar_t name[] = L"KelvaronHost";
  const SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return 0;
  LOG_ERROR("StartServiceCtrlDispatcher failed (%lu) - not launched by SCM?", GetLastError());
  return 1;
}

}  // namespace kelvaron
