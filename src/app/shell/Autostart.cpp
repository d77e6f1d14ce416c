/*
 * Switches starting at sign-in on and off through two mechanisms, a scheduled task and a Run
 * value. An elevated process tries the task first and falls back to the Run value; one that is not
 * elevated writes only the Run value. Switching off clears both, and the state query accepts
 * either. Task operations go through run_schtasks, which runs the system tool with a bounded wait,
 * and its exit code alone decides success.
 */
#include "app/shell/Autostart.h"

#include "core/base/Log.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "core/shell/Launch.h"

namespace kelvaron {

namespace {

#if defined(KELVARON_TEST_BUILD)
AutostartTestHooks g_hooks;
#endif

std::wstring schtasks_path() {
#if defined(KELVARON_TEST_BUILD)
  if (!g_hooks.schtasks_path.empty()) return g_hooks.schtasks_path;
  // Child processes of a test (which cannot take the hooks) get the stand-in
  // through the environment.
  if (const std::string path = get_env("KELVARON_TEST_SCHTASKS"); !path.empty()) return utf8_to_wide(path);
#endif
  // The full path keeps a program of the same name elsewhere in the search order from being
  // started. A length of MAX_PATH or more means the buffer was too small; then, as on failure, the
  // bare name is used.
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"schtasks.exe";
  return std::wstring(folder, n) + L"\\schtasks.exe";
}

bool elevated() {
#if defined(KELVARON_TEST_BUILD)
  if (g_hooks.elevated) return *g_hooks.elevated;
#endif
  return is_elevated();
}

bool program_location_writable(std::wstring* who) {
#if defined(KELVARON_TEST_BUILD)
  if (g_hooks.descriptors) return location_writable_by_others(who, g_hooks.descriptors);
#endif
  return location_writable_by_others(who);
}

DWORD schtasks_wait_ms() {
#if defined(KELVARON_TEST_BUILD)
  if (g_hooks.schtasks_wait_ms) return *g_hooks.schtasks_wait_ms;
#endif
  return kSchtasksWaitMs;
}

std::wstring quoted_task_name() { return std::wstring(L"\"") + kAutostartTaskName + L"\""; }

// A missing key or value needs no handling, since the aim is only that no value remains.
void delete_run_value() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, kRunValueName);
  RegCloseKey(key);
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_autostart_hooks_for_tests(AutostartTestHooks hooks) { g_hooks = std::move(hooks); }
#endif

// The outer quotes make the whole command one /TR value, and the escaped inner ones keep a program
// path with spaces together when the task runs. For C:\My Apps\a.exe and --tray the result is
// "\"C:\My Apps\a.exe\" --tray".
std::wstring autostart_task_command(const std::wstring& program, const std::wstring& arguments) {
  std::wstring command = L"\"\\\"" + program + L"\\\"";
  if (!arguments.empty()) command += L" " + arguments;
  return command + L"\"";
}

int run_schtasks(const std::wstring& arguments) {
#if defined(KELVARON_TEST_BUILD)
  if (g_hooks.schtasks) return g_hooks.schtasks(arguments);
#endif
  std::wstring command = L"\"" + schtasks_path() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // CREATE_NO_WINDOW keeps the console tool from flashing a window on the user's screen.
  if (!launch_process(nullptr, command, CREATE_NO_WINDOW, &startup, &info, "the task scheduler tool")) return -1;
  CloseHandle(info.hThread);
  UniqueHandle process(info.hProcess);
  if (WaitForSingleObject(process.get(), schtasks_wait_ms()) != WAIT_OBJECT_0) {
    // Left running it would hold its answer back for ever; ended, it counts as
    // failed with the still-active code.
#if defined(KELVARON_TEST_BUILD)
    if (g_hooks.before_ending_tool) g_hooks.before_ending_tool();
#endif
    TerminateProcess(process.get(), 1);
    // STILL_ACTIVE is 259, so callers that test for 0 see a failure.
    return static_cast<int>(STILL_ACTIVE);
  }
  DWORD code = 1;
  if (!GetExitCodeProcess(process.get(), &code)) code = 1;
  return static_cast<int>(code);
}

// Only exit code 0 counts as existing; a tool that did not start or was ended reads as no task.
bool autostart_task_exists() { return run_schtasks(L"/Query /TN " + quoted_task_name()) == 0; }

bool autostart_task_set(bool on, const std::wstring& program, const std::wstring& arguments) {
  if (!on) {
    // The exit code is ignored because deleting a task that does not exist also fails; the query
    // afterwards gives the answer.
    run_schtasks(L"/Delete /F /TN " + quoted_task_name());
    return !autostart_task_exists();
  }
  std::wstring who;
  // The task runs with the highest rights, so if others could write to the program's location they
  // could have their own code run with those rights.
  if (program_location_writable(&who)) {
    LOG_WARN("autostart task not created: %ls is writable by %ls", program.c_str(), who.c_str());
    return false;
  }
  // /F overwrites a task of the same name without asking, so repeating the call is fine and a
  // prompt cannot hang the hidden tool.
  const int rc = run_schtasks(L"/Create /F /RL HIGHEST /SC ONLOGON /TN " + quoted_task_name() + L" /TR " +
                              autostart_task_command(program, arguments));
  if (rc != 0) {
    LOG_WARN("schtasks create failed rc=%d", rc);
    return false;
  }
  return true;
}

void run_key_set(bool on) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  if (on) {
    const std::wstring value = L"\"" + module_path() + L"\" --tray";
    // The size is in bytes and includes the terminating null, as REG_SZ requires.
    RegSetValueExW(key, kRunValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  } else {
    RegDeleteValueW(key, kRunValueName);
  }
  RegCloseKey(key);
}

bool autostart_enabled() {
  if (autostart_task_exists()) return true;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  // The buffer holds 520 characters. A longer value makes the query fail and reads as off, as does
  // an empty one or one of another type.
  wchar_t buffer[kRunValueMaxBytes / sizeof(wchar_t)] = {};
  DWORD type = 0;
  DWORD size = sizeof(buffer);
  const LSTATUS status = RegQueryValueExW(key, kRunValueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_SZ && size >= sizeof(wchar_t) && buffer[0] != L'\0';
}

void set_autostart(bool on) {
  if (!on) {
    autostart_task_set(false, {}, {});
    delete_run_value();
    return;
  }
  if (!elevated()) {
    run_key_set(true);
    return;
  }
  // The Run value is removed only once the task exists. Removing it first could leave neither if
  // creation failed, while keeping both would start the program twice at sign-in.
  if (!autostart_task_set(true, module_path(), L"--tray")) {
    run_key_set(true);
    return;
  }
  delete_run_value();
}

}  // namespace kelvaron
