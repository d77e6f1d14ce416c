// Removal of a self-installed copy: its shortcuts and entry under Apps, and
// the hidden command interpreter that deletes the program folder once the
// uninstalling process (which runs from that very program file) has ended.
#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include "app/shell/SelfInstall.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "core/shell/Launch.h"

namespace kelvaron {
namespace {

using Microsoft::WRL::ComPtr;

// Size in characters, terminator included, of the buffer handed to IShellLinkW::GetPath.
constexpr DWORD kShortcutTargetChars = 520;

std::wstring in_quotes(const std::wstring& text) { return L"\"" + text + L"\""; }

// GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small, so
// both cases give an empty string. start_cleanup then builds no command and falls back to the
// deletion at restart.
std::wstring cleanup_system_folder() {
  wchar_t folder[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(folder, n);
}

// The command interpreter to start; test builds may name another one
// (KELVARON_TEST_CMD), as Wine's cmd.exe cannot run the clean-up loop.
std::wstring cleanup_interpreter(const std::wstring& system) {
#if defined(KELVARON_TEST_BUILD)
  const std::string other = get_env("KELVARON_TEST_CMD");
  if (!other.empty()) return utf8_to_wide(other);
#endif
  return system + L"\\cmd.exe";
}

}  // namespace

// Ownership is checked before rights: a copy that is missing, set up by the installer package or
// in another folder gives kRemoveNotSelfInstalled even without elevation. Nothing has been deleted
// when either check returns. The shortcuts go first and the entry under Apps last; failed shortcut
// deletions are not reported, so the result depends only on the registry step.
int remove_installation_entries(const InstallPlan& plan) {
  const InstalledCopy copy = find_installed_copy(plan);
  if (!copy.found || copy.by_installer || !same_folder(copy.dir, plan.install_dir)) return kRemoveNotSelfInstalled;
  if (!plan.test_location && !plan.per_user && !install_elevated()) return kRemoveNeedsElevation;

  DeleteFileW((plan.start_menu_dir + L"\\" + kProductDisplayName + L".lnk").c_str());
  DeleteFileW((plan.start_menu_dir + L"\\" + uninstall_shortcut_name() + L".lnk").c_str());
  // Removes the folder only when it is empty, so shortcuts that someone else put there keep it in
  // place.
  RemoveDirectoryW(plan.start_menu_dir.c_str());

  // An empty desktop_dir means there is no desktop to look at; without this check the path built
  // below would start at the root of the current drive.
  if (!plan.desktop_dir.empty()) {
    const std::wstring desktop = plan.desktop_dir + L"\\" + kProductDisplayName + L".lnk";
    // A shortcut of that name the user made to another program stays.
    if (plain_file_exists(desktop) && _wcsicmp(shortcut_target(desktop).c_str(), plan.program_file().c_str()) == 0) {
      DeleteFileW(desktop.c_str());
    }
  }

  HKEY root = nullptr;
  LSTATUS status = RegOpenKeyExW(plan.root(), nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &root);
  if (status == ERROR_SUCCESS) {
    status = RegDeleteTreeW(root, plan.uninstall_key.c_str());
    RegCloseKey(root);
  }
  // ERROR_FILE_NOT_FOUND counts as success because the entry is already gone, so a second removal
  // does not fail here.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    LOG_WARN("uninstall: the entry under Apps could not be removed (%ld)", static_cast<long>(status));
    return kRemoveFailed;
  }
  if (plan.test_location) {
    // Each goes only when nothing is left below it.
    RegDeleteKeyW(HKEY_CURRENT_USER, (std::wstring(kTestInstallKey) + L"\\Uninstall").c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, kTestInstallKey);
  }
  LOG_INFO("uninstall: shortcuts and the entry under Apps removed (%ls)", plan.install_dir.c_str());
  return kRemoveDone;
}

// The calling thread must have entered a COM apartment, or CoCreateInstance fails and the result
// is empty. In remove_installation_entries an empty result matches no program path, so a desktop
// shortcut that cannot be read stays.
std::wstring shortcut_target(const std::wstring& path) {
  ComPtr<IShellLinkW> link;
  ComPtr<IPersistFile> file;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&link))) ||
      FAILED(link.As(&file)) || FAILED(file->Load(path.c_str(), STGM_READ))) {
    return {};
  }
  // Zeroed first, because GetPath can succeed without a path (S_FALSE) and the result must then be
  // empty. SLGP_RAWPATH leaves environment variables unexpanded, so a target stored with them does
  // not equal a full path.
  wchar_t target[kShortcutTargetChars] = {};
  if (FAILED(link->GetPath(target, kShortcutTargetChars, nullptr, SLGP_RAWPATH))) return {};
  return target;
}

// Builds a loop of at most 40 rounds. Each round tries to delete the program file; while it still
// exists, as it does while its process runs, the round waits about a second (two pings, one second
// apart). Once it is gone, the leftovers, the driver files and the folders go and "exit" ends the
// loop early. That gives the uninstalling process roughly 40 seconds to end.
std::wstring cleanup_command(const std::wstring& install_dir, const std::wstring& system_folder) {
  // Quotes do not protect these characters in cmd.exe: "%" still starts a variable, a quote ends
  // the quoted path and a line break ends the command. An empty path is refused as well, since the
  // deletions would then start at the drive's root.
  const auto unsafe = [](const std::wstring& text) {
    return text.empty() || text.find_first_of(L"%\"\r\n") != std::wstring::npos;
  };
  if (unsafe(install_dir) || unsafe(system_folder)) return {};
  const std::wstring program = in_quotes(install_dir + L"\\" + kInstalledProgramName);

  std::wstring leftovers = L"del /f /q " + in_quotes(install_dir + L"\\" + kInstalledProgramName + L".new") +
                           L" >nul 2>&1 & ";
  for (const std::wstring& entry : driver_files()) {
    leftovers += L"del /f /q " + in_quotes(install_dir + L"\\" + entry) + L" >nul 2>&1 & ";
  }
  // "rd" without /s removes only an empty folder, so files that this list does not name survive
  // together with their folder. The inner "idd" folder goes first, as the outer one cannot be
  // empty before that.
  leftovers += L"rd " + in_quotes(install_dir + L"\\idd") + L" >nul 2>&1 & rd " + in_quotes(install_dir) +
               L" >nul 2>&1 & exit";
  const std::wstring wait = in_quotes(system_folder + L"\\PING.EXE") + L" -n 2 127.0.0.1 >nul";

  // /d skips AutoRun commands, /e:on provides "for /l", /v:off keeps "!" in a path literal, and /s
  // strips just the outermost quotes so that the inner ones around the paths survive. The loop
  // variable has a single "%" because this is a command line and not a batch file.
  return L"/d /e:on /v:off /s /c \"for /l %i in (1,1,40) do @(del /f /q " + program +
         L" >nul 2>&1 & if not exist " + program + L" (" + leftovers + L") else (" + wait + L"))\"";
}

// Returns as soon as the interpreter has started and does not wait for it: the loop can only
// succeed after the calling process has ended and released its program file.
bool start_cleanup(const InstallPlan& plan) {
  const std::wstring system = cleanup_system_folder();
  const std::wstring command = system.empty() ? std::wstring() : cleanup_command(plan.install_dir, system);
  if (!command.empty()) {
    const std::wstring program = cleanup_interpreter(system);
    std::wstring line = in_quotes(program) + L" " + command;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!launch_process(program.c_str(), line, CREATE_NO_WINDOW, &startup, &info, "the uninstall clean-up step",
                        LaunchRule::Refuse, system.c_str())) {
      LOG_WARN("uninstall: could not start the clean-up step (%lu)", GetLastError());
      return false;
    }
    // Closing both handles does not end the interpreter; it runs on by itself.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
  }
  // Reached when no command could be built. Only the program file is marked for deletion, so the
  // folder and the other files stay.
  const bool scheduled =
      MoveFileExW(plan.program_file().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
  LOG_WARN("uninstall: the program file will be %s", scheduled ? "removed at the next restart" : "left where it is");
  return scheduled;
}

}  // namespace kelvaron
