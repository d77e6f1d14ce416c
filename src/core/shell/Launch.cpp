/*
 * Starts programs through one table of system calls and decides first whether the current process
 * may do so. Outside the system agent a launch goes straight through. Inside it, the caller's rule
 * decides: the launch runs as it is, is refused, or, for processes only, is started with the token
 * of the user at the console. Refusals are logged and leave ERROR_ACCESS_DENIED as the last error.
 * Test builds can swap the whole table.
 */
#include "core/shell/Launch.h"

#include <userenv.h>
#include <wtsapi32.h>

#include <atomic>

#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"

namespace kelvaron {
namespace {

// Owner of an environment block from CreateEnvironmentBlock.
class UserEnvironment {
 public:
  explicit UserEnvironment(HANDLE token) {
    // FALSE keeps this process's own variables out of the block. A failure leaves null, which the
    // caller must check.
    if (!CreateEnvironmentBlock(&block_, token, FALSE)) block_ = nullptr;
  }
  ~UserEnvironment() {
    if (block_) DestroyEnvironmentBlock(block_);
  }
  UserEnvironment(const UserEnvironment&) = delete;
  UserEnvironment& operator=(const UserEnvironment&) = delete;
  void* get() const { return block_; }

 private:
  void* block_ = nullptr;
};

#if defined(KELVARON_TEST_BUILD)
std::atomic<const LaunchSystem*> g_test_system{nullptr};
#endif

const LaunchSystem& launch_system() {
#if defined(KELVARON_TEST_BUILD)
  if (const LaunchSystem* test = g_test_system.load()) return *test;
#endif
  static const LaunchSystem real = real_launch_system();
  return real;
}

void log_refusal(const char* what, const char* why) {
  LOG_WARN("launch: %s refused in the system agent (%s)", what, why);
  // Set after the log call, so that logging cannot overwrite the code a caller may read with
  // GetLastError.
  SetLastError(ERROR_ACCESS_DENIED);
}

}  // namespace

LaunchSystem real_launch_system() {
  LaunchSystem s;
  s.system_agent = [] { return is_system_agent.load(); };
  s.shell_execute = [](SHELLEXECUTEINFOW* info) { return ShellExecuteExW(info); };
  s.create_process = [](const wchar_t* application, wchar_t* command, DWORD flags, const wchar_t* folder,
                        STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
    return CreateProcessW(application, command, nullptr, nullptr, FALSE, flags, nullptr, folder, startup, info);
  };
  s.console_user_token = [] {
    HANDLE token = nullptr;
    // Fails, among other cases, when nobody is signed in at the console; the empty handle tells
    // launch_process so.
    if (!WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &token)) return UniqueHandle();
    return UniqueHandle(token);
  };
  s.create_process_as_user = [](HANDLE token, const wchar_t* application, wchar_t* command, DWORD flags,
                                const wchar_t* folder, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
    const UserEnvironment environment(token);
    if (!environment.get()) return FALSE;
    wchar_t desktop[] = L"winsta0\\default";
    // The process must appear on the user's interactive desktop. The array is local, so the
    // pointer is taken out of the caller's structure again before returning; a desktop the caller
    // chose is kept.
    if (!startup->lpDesktop) startup->lpDesktop = desktop;
    const BOOL ok = CreateProcessAsUserW(token, application, command, nullptr, nullptr, FALSE,
                                         flags | CREATE_UNICODE_ENVIRONMENT, environment.get(), folder, startup, info);
    if (startup->lpDesktop == desktop) startup->lpDesktop = nullptr;
    return ok;
  };
  return s;
}

bool launch_allowed(const char* what) {
  if (!launch_system().system_agent()) return true;
  log_refusal(what, "it would run with the system's rights on the user's desktop");
  return false;
}

bool launch_shell(SHELLEXECUTEINFOW* info, const char* what, LaunchRule rule) {
  const LaunchSystem& system = launch_system();
  // ShellExecuteExW takes no user token, so in the system agent every rule except OwnHelper is
  // refused here, even one that lets launch_process switch to the console user.
  if (rule != LaunchRule::OwnHelper && system.system_agent()) {
    log_refusal(what, "it would run with the system's rights on the user's desktop");
    return false;
  }
  return system.shell_execute(info) != FALSE;
}

bool launch_shell_open(HWND owner, const std::wstring& file, const std::wstring& parameters, const char* what,
                       int show) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI;
  info.hwnd = owner;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = show;
  return launch_shell(&info, what, LaunchRule::Refuse);
}

// The command is a non-const string because CreateProcessW may write into its buffer. After a
// success the caller must close the process and thread handles in info.
bool launch_process(const wchar_t* application, std::wstring& command, DWORD flags, STARTUPINFOW* startup,
                    PROCESS_INFORMATION* info, const char* what, LaunchRule rule, const wchar_t* folder) {
  const LaunchSystem& system = launch_system();
  if (rule == LaunchRule::OwnHelper || !system.system_agent()) {
    return system.create_process(application, command.data(), flags, folder, startup, info) != FALSE;
  }
  if (rule == LaunchRule::Refuse) {
    log_refusal(what, "it would run with the system's rights on the user's desktop");
    return false;
  }
  const UniqueHandle token = system.console_user_token();
  if (!token) {
    log_refusal(what, "nobody is signed in to start it as");
    return false;
  }
  if (!system.create_process_as_user(token.get(), application, command.data(), flags, folder, startup, info)) {
    LOG_WARN("launch: %s could not be started as the console user (%lu)", what, GetLastError());
    return false;
  }
  LOG_INFO("launch: %s started as the console user", what);
  return true;
}

#if defined(KELVARON_TEST_BUILD)
// Only the pointer is kept, so the table must outlive its use; null brings the real calls back.
void set_launch_system_for_tests(const LaunchSystem* system) { g_test_system = system; }
#endif

}  // namespace kelvaron
