// The one door through which the application starts other programs.
//
// The service's agent in system-host mode runs the whole interface as the
// system account on the desktop of whoever sits at the console. A program it
// started would run with the system's rights under that person's hands (a
// file dialog of it is enough to start anything else), so in the agent every
// start is refused unless its rule says otherwise:
// - Refuse: refused in the agent (the default);
// - ConsoleUser: started under the console user's own token instead, on the
//   user's desktop; refused while nobody is signed in;
// - OwnHelper: the program's own file with a fixed command line and no
//   window, which takes no input from the desktop: started as this process.
// Outside the agent every rule starts the program as asked.
//
// Stateless; any thread. Tests stand in for the system with LaunchSystem.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <string>

#include "core/base/UniqueHandle.h"

namespace kelvaron {

enum class LaunchRule { Refuse, ConsoleUser, OwnHelper };

struct LaunchSystem {
  // The process is the service's agent under the system account.
  std::function<bool()> system_agent;
  std::function<BOOL(SHELLEXECUTEINFOW* info)> shell_execute;
  // CreateProcessW with the arguments given to launch_process.
  std::function<BOOL(const wchar_t* application, wchar_t* command, DWORD flags, const wchar_t* folder,
                     STARTUPINFOW* startup, PROCESS_INFORMATION* info)>
      create_process;
  // A primary token of the console session's user; empty when nobody is
  // signed in.
  std::function<UniqueHandle()> console_user_token;
  // CreateProcessAsUserW on the user's desktop with the user's environment.
  std::function<BOOL(HANDLE token, const wchar_t* application, wchar_t* command, DWORD flags, const wchar_t* folder,
                     STARTUPINFOW* startup, PROCESS_INFORMATION* info)>
      create_process_as_user;
};
LaunchSystem real_launch_system();

// For the other ways a program may come to be started (the file manager
// asked to show a file, a tool that starts its helper itself): false, with
// the refusal logged, in the agent.
bool launch_allowed(const char* what);
// ShellExecuteExW behind the gate. A shell start cannot take another token,
// so ConsoleUser is refused in the agent like Refuse. When refused: false,
// the last error ERROR_ACCESS_DENIED and a warning naming `what`.
bool launch_shell(SHELLEXECUTEINFOW* info, const char* what, LaunchRule rule = LaunchRule::Refuse);
// ShellExecuteW-style open of `file` with `parameters`; false (the shell's
// failure logged by the caller) when refused or failed.
bool launch_shell_open(HWND owner, const std::wstring& file, const std::wstring& parameters, const char* what,
                       int show = SW_SHOWNORMAL);
// CreateProcessW behind the gate (no inherited handles, the inherited
// environment). Refused as launch_shell is.
bool launch_process(const wchar_t* application, std::wstring& command, DWORD flags, STARTUPINFOW* startup,
                    PROCESS_INFORMATION* info, const char* what, LaunchRule rule = LaunchRule::Refuse,
                    const wchar_t* folder = nullptr);

#if defined(KELVARON_TEST_BUILD)
// Stands in for the system (null restores it); the caller keeps it alive.
void set_launch_system_for_tests(const LaunchSystem* system);
#endif

}  // namespace kelvaron
