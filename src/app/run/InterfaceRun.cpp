/*
 * Runs the interactive program from the first argument check to the final exit code. A wake
 * request branches off early and ends without a window; otherwise the launch must win the
 * single-instance mutex, pass the consent check and get its pipe served before the main window
 * opens. The steps build on each other, and the shutdown undoes them so that the mutex goes last.
 */
#include "app/run/InterfaceRun.h"

#include <objbase.h>
#include <ole2.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cwchar>
#include <memory>

#include "app/shell/Appearance.h"
#include "app/shell/DeviceTools.h"
#include "app/run/EntryPipe.h"
#include "app/run/LaunchHandOver.h"
#include "app/shell/LaunchOptions.h"
#include "app/run/LegalConsent.h"
#include "app/main/MainWindow.h"
#include "app/shell/Prefs.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/UiDispatcher.h"
#include "app/shell/UrlProtocol.h"
#include "core/base/DataDir.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/clip/VirtualClipboard.h"
#include "core/net/Net.h"
#include "engine/report/SessionReporter.h"
#include "media/caps/GpuCaps.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

constexpr DWORD kProgramPathChars = 260;

// Lets the process named by --wait-pid end first, for at most kWaitPredecessorMs (20 seconds); the
// start then goes on whether or not it has ended.
void wait_for_predecessor(DWORD pid) {
  if (pid == 0) return;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) {
    // No such process: start at once. Any other refusal: give it a moment.
    if (GetLastError() != ERROR_INVALID_PARAMETER) Sleep(kUnopenablePredecessorSleepMs);
    return;
  }
  WaitForSingleObject(process, kWaitPredecessorMs);
  CloseHandle(process);
}

// Per-monitor awareness; every call may fail (Wine answers 87 and 5), none of
// which stops the start.
void set_dpi_awareness() {
  using ContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  using AwarenessFn = HRESULT(WINAPI*)(int);
  // Looked up at run time, so a Windows without the function still loads the program. The first
  // function found decides: its result is not checked and no older one is tried after it.
  if (auto fn = reinterpret_cast<ContextFn>(
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")))) {
    fn(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    return;
  }
  if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
    if (auto fn = reinterpret_cast<AwarenessFn>(
            reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")))) {
      fn(2);
      return;
    }
  }
  SetProcessDPIAware();
}

// Undoes the successful COM and OLE initialisations, OLE first.
struct ComScope {
  ComScope() {
    // Each success is remembered separately because only a successful call may be paired with an
    // uninitialise. S_FALSE counts as success and needs its pair too.
    com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    ole = SUCCEEDED(OleInitialize(nullptr));
  }
  ~ComScope() {
    if (ole) OleUninitialize();
    if (com) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool com = false;
  bool ole = false;
};

// Needs only the network, so it runs without the mutex, the consent question or a window, and
// pairs its own net_startup with WSACleanup.
int run_wake(const LaunchOptions& options) {
  if (!net_startup()) return kExitWakeFailed;
  const int result = wake_device(wide_to_utf8(options.wake));
  WSACleanup();
  if (result == kWakeSent) return kExitOk;
  return result == kWakeNoAddress ? kExitWakeNoAddress : kExitWakeFailed;
}

// Takes the single-instance mutex, or hands this launch to the instance that
// holds it: -1 to go on as the first instance, otherwise the exit code.
int become_first_instance(SingleInstance& record, const LaunchOptions& options) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, record.mutex_name.c_str());
  // Read straight after CreateMutexW, before another call can overwrite it: an existing mutex also
  // yields a valid handle, and only this code tells the two cases apart.
  const DWORD error = GetLastError();
  if (mutex && error != ERROR_ALREADY_EXISTS) {
    record.mutex.reset(mutex);
    return -1;
  }
  // An open handle here would keep the named mutex alive even after its owner has ended.
  if (mutex) CloseHandle(mutex);
  // Access denied means the mutex exists but cannot be opened from here, so it counts as held.
  // After any other failure the program starts without a mutex rather than not at all.
  if (!mutex && error != ERROR_ACCESS_DENIED) return -1;
  return hand_over_launch(record, options);
}

#if defined(KELVARON_TEST_BUILD)
// KELVARON_TEST_PIPE_CREATE_ERROR=<n>: every pipe instance fails with error n.
void apply_test_switches() {
  const std::string error = get_env("KELVARON_TEST_PIPE_CREATE_ERROR");
  if (error.empty()) return;
  SingleInstanceTestHooks hooks;
  const DWORD code = static_cast<DWORD>(strtoul(error.c_str(), nullptr, 10));
  hooks.create_error = [code] { return code; };
  set_single_instance_hooks_for_tests(std::move(hooks));
}
#endif

}  // namespace

// Only the first --wait-pid counts; a missing, empty or non-digit value gives 0, which
// wait_for_predecessor treats as nothing to wait for.
DWORD wait_pid_argument(const std::vector<std::wstring>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != L"--wait-pid") continue;
    if (i + 1 >= args.size()) return 0;
    const std::wstring& value = args[i + 1];
    // Ten digits are enough for the largest DWORD, 4294967295, and cannot overflow the 64-bit
    // parse. 4294967296 also has ten digits and is turned into 0 by the range check below.
    if (value.empty() || value.size() > 10) return 0;
    for (wchar_t c : value) {
      if (c < L'0' || c > L'9') return 0;
    }
    const unsigned long long pid = wcstoull(value.c_str(), nullptr, 10);
    return pid <= MAXDWORD ? static_cast<DWORD>(pid) : 0;
  }
  return 0;
}

int run_interface(const std::vector<std::wstring>& args, bool link_launch, size_t ignored) {
  // Comes first so that the predecessor has time to give up its mutex and pipe before this launch
  // looks for them.
  wait_for_predecessor(wait_pid_argument(args));
  set_dpi_awareness();
  ComScope com;
  const LaunchOptions options = parse_launch_options(args);
  // The profile decides the names and places used from here on, so these process-wide values are
  // set before the log, the instance names and the consent check.
  if (!options.profile.empty()) set_profile_name(options.profile);
  pref_root = pref_root_for(options.profile);
  is_system_agent = options.from_service && options.system_host;
  log_base_name = options.profile.empty() ? std::wstring(L"Kelvaron") : L"Kelvaron-" + options.profile;
  install_crash_handlers();
  if (link_launch) LOG_INFO("link launch: %zu other argument(s) ignored", ignored);
#if defined(KELVARON_TEST_BUILD)
  apply_test_switches();
#endif
  if (!options.wake.empty()) return run_wake(options);

  // The theme is settled before the first dialogs can appear, which are the already-running notice
  // and the consent question.
  light_theme = system_uses_light_theme(appearance_mode()) ? 1 : 0;
  theme::markStale();
  theme::current();
  if (!ui_dispatcher_start()) return kExitStartFailed;

  SingleInstance record;
  single_instance_names(options.profile, &record);
  const int handed = become_first_instance(record, options);
  if (handed >= 0) return handed;
  // Asked only by the first instance, so a second launch hands over without a question. Declining
  // is a normal exit.
  if (!legal_consent_ok(options)) return kExitOk;
  if (!net_startup()) return kExitStartFailed;
  wchar_t path[kProgramPathChars];
  const DWORD n = GetModuleFileNameW(nullptr, path, kProgramPathChars);
  // A result equal to the buffer size means the path was cut off, so the probe is left out then.
  if (n > 0 && n < kProgramPathChars) CapsProbe::start(std::wstring(path, n));
  if (!record.serve(entry_pipe_command)) {
    LOG_ERROR("single-instance pipe unavailable");
    CapsProbe::stop();
    WSACleanup();
    return kExitPipeUnavailable;
  }
  // A named profile leaves the link protocol alone unless KELVARON_URL_REG_KEY is set; a service
  // start never registers it.
  if (!options.from_service && (options.profile.empty() || !get_env("KELVARON_URL_REG_KEY").empty())) {
    register_url_protocol(options);
  }

  int exit_code = kExitOk;
  auto window = std::make_unique<MainWindow>(options);
  if (!window->Open()) {
    LOG_ERROR("main window creation failed");
    exit_code = kExitStartFailed;
  } else {
    // From here to the end of the loop entry_pipe_command can reach the window; the pointer is
    // cleared before the window is destroyed.
    publish_main_window(window.get());
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    exit_code = static_cast<int>(static_cast<uint32_t>(msg.wParam));
    publish_main_window(nullptr);
  }

  record.stop();
  // Windows is ending the session: nothing is torn down, engines detached their threads.
  if (session_ending) TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exit_code));
  // The window goes while the dispatcher, the network and COM are still up, and the reporter then
  // gets a bounded time to finish before WSACleanup.
  window.reset();
  SessionReporter::instance().drain(kReportExitWaitMs);
  CapsProbe::stop();
  withdraw_current_from_clipboard();
  ui_dispatcher_shutdown();
  WSACleanup();
  // Released after the teardown, so that a new launch cannot become the first instance while this
  // one is still closing down.
  record.mutex.reset();
  return exit_code;
}

}  // namespace kelvaron
