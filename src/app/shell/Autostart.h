// Start with Windows: the program starts in the tray when the user signs in,
// through the scheduled task "Kelvaron Autostart" (highest rights, so an
// elevated program starts without a prompt) or, when the task cannot be made,
// through the current user's Run value. The task is managed with the system's
// schtasks.exe.
//
// Any thread; each call asks the system afresh.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "core/shell/Privilege.h"

namespace kelvaron {

constexpr wchar_t kAutostartTaskName[] = L"Kelvaron Autostart";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValueName[] = L"Kelvaron";
constexpr DWORD kRunValueMaxBytes = 1040;
constexpr DWORD kSchtasksWaitMs = 15000;

bool autostart_enabled();
void set_autostart(bool on);
bool autostart_task_exists();
// On: the task was created. Off: no task exists afterwards.
bool autostart_task_set(bool on, const std::wstring& program, const std::wstring& arguments);
void run_key_set(bool on);
// schtasks.exe's exit code, or -1 when it did not start. A tool still running
// after kSchtasksWaitMs is ended and counts as failed (STILL_ACTIVE).
int run_schtasks(const std::wstring& arguments);

// The /TR argument: "\"<program>\" <arguments>".
std::wstring autostart_task_command(const std::wstring& program, const std::wstring& arguments);

#if defined(KELVARON_TEST_BUILD)
// Stand-ins: Wine's schtasks answers falsely, every Wine process is elevated
// and every file carries a descriptor that lets Everyone in; a shorter wait
// for a hanging tool keeps its test quick. Empty or unset members use the
// real thing; without a tool path here, KELVARON_TEST_SCHTASKS names one (for
// the program run as a test's child).
struct AutostartTestHooks {
  std::wstring schtasks_path;
  // Answers in this process in place of starting the tool: the exit code
  // for the arguments that follow the tool's name on its command line.
  std::function<int(const std::wstring& arguments)> schtasks;
  std::optional<bool> elevated;
  DescriptorSource descriptors;
  std::optional<DWORD> schtasks_wait_ms;
  // Called before a tool that outlived its wait is ended.
  std::function<void()> before_ending_tool;
};
void set_autostart_hooks_for_tests(AutostartTestHooks hooks);
#endif

}  // namespace kelvaron
