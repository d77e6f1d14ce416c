/*
 * Carries out the install and uninstall run modes and answers the main window's questions about
 * installed copies. install_cli_main picks the mode, sets up profile, log and COM, and turns the
 * outcome into a process exit code. Installing writes the copy, checks its driver files and may
 * have the new copy take over the autostart entry; uninstalling finds the copy this process runs
 * from, settles who removes it and with which rights, asks, and only then removes.
 * run_installer_step closes the loop by starting the same install mode as a child process and
 * passing its exit code back.
 */
#include "app/shell/InstallCli.h"

#include <objbase.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <memory>

#include "app/shell/Autostart.h"
#include "app/shell/LaunchOptions.h"
#include "app/shell/Service.h"
#include "app/shell/ServiceHandle.h"
#include "app/shell/SetupCli.h"
#include "app/shell/UrlProtocol.h"
#include "core/api/ApiBase.h"
#include "core/api/UpdateClient.h"
#include "core/base/DataDir.h"
#include "core/base/Log.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "core/shell/Launch.h"
#include "host/vdd/VddIds.h"
#include "host/vdd/VddPackage.h"

namespace kelvaron {
namespace {

#if defined(KELVARON_TEST_BUILD)
// Left empty, run_installer_step starts this program itself.
std::wstring g_installer_step_program;
#endif

// Index 0 is the program path and is skipped. The match is exact, letter case included.
bool has_argument(const std::vector<std::wstring>& args, const wchar_t* name) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == name) return true;
  }
  return false;
}

bool setup_dry() { return get_env("KELVARON_SETUP_DRY") == "1"; }

std::wstring own_folder() { return parent_folder(module_path()); }

// An empty handle means that one of the two opens failed, not necessarily that the service is
// missing. The manager handle closes on return; the service handle stays valid without it.
ServiceHandle open_host_service(DWORD access) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return {};
  return ServiceHandle(OpenServiceW(manager.get(), kServiceName, access));
}

// Any result without a case of its own, including one added later, is reported as not written.
int exit_code_of(int result) {
  switch (result) {
    case kInstallDone: return kInstallExitDone;
    case kInstallNeedsElevation: return kInstallExitNeedsElevation;
    case kInstallNotReadable: return kInstallExitNotReadable;
    case kInstallInUse: return kInstallExitInUse;
    case kInstallNoEntry: return kInstallExitNoEntry;
    default: return kInstallExitNotWritten;
  }
}

// `size` goes in as the buffer's capacity and comes back as the length without the terminator. A
// failed query gives empty text, which matches no program path in end_other_instances.
std::wstring image_path_of(HANDLE process) {
  wchar_t path[1024];
  DWORD size = 1024;
  if (!QueryFullProcessImageNameW(process, 0, path, &size)) return {};
  return std::wstring(path, size);
}

// Ends every other process running `program`; how many were ended.
int end_other_instances(const std::wstring& program) {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof(entry);
  int ended = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    // This process must survive to finish the removal, and id 0 is the system's idle process,
    // which cannot be opened.
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    // Each right serves one call below: SYNCHRONIZE the wait, the query right the image path,
    // PROCESS_TERMINATE the ending. A process that refuses any of them is passed over.
    UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                     entry.th32ProcessID));
    if (!process || _wcsicmp(image_path_of(process.get()).c_str(), program.c_str()) != 0) continue;
    if (TerminateProcess(process.get(), 0)) {
      // TerminateProcess only starts the ending. The wait gives the process up to
      // kEndInstanceWaitMs to be gone, and it counts as ended even when that time runs out.
      WaitForSingleObject(process.get(), kEndInstanceWaitMs);
      ++ended;
    }
  }
  return ended;
}

void show_box(bool quiet, const std::wstring& text, UINT icon) {
  if (quiet) return;
  MessageBoxW(nullptr, text.c_str(), kProductDisplayName, MB_OK | icon);
}

// The copy this program runs from, with its plan; false when it runs from
// no installed copy.
bool own_installation(InstallPlan* plan, InstalledCopy* copy) {
  const std::wstring folder = own_folder();
  // The all-users plan is tried first, then the per-user one. A copy counts only when its folder
  // is the one this program runs from, so a copy installed elsewhere is never picked for removal.
  for (const bool per_user : {false, true}) {
    InstallPlan candidate = make_install_plan(per_user);
    InstalledCopy found = find_installed_copy(candidate);
    if (found.found && same_folder(folder, found.dir)) {
      *plan = std::move(candidate);
      *copy = std::move(found);
      return true;
    }
  }
  return false;
}

// The installer package's uninstaller takes over; not waited for.
int hand_to_installer(const InstalledCopy& copy, bool quiet) {
  LOG_INFO("uninstall: this copy was set up by the installer, handing over to its uninstaller");
  const std::wstring uninstaller = copy.dir + L"\\" + kInstallerUninstallerName;
  if (!launch_shell_open(nullptr, uninstaller, quiet ? L"/VERYSILENT /SUPPRESSMSGBOXES" : L"",
                         "the installer's uninstaller")) {
    LOG_WARN("uninstall: the installer's uninstaller did not start (%lu)", GetLastError());
  }
  return kUninstallExitDone;
}

// The removal proper, after the confirmation. The failed steps are named in
// `failed`.
void remove_copy(const InstallPlan& plan, std::string* failed) {
  // No step stops the ones after it: a failure is noted in `failed` and the removal goes on, so
  // that as much as possible is gone at the end. The caller treats an empty `failed` as complete
  // success.
  const bool dry = setup_dry();
  const std::wstring program = plan.program_file();
  LOG_INFO("uninstall: removing the copy in %ls", plan.install_dir.c_str());
  // Joins the step names for the log, for example "removing the service, starting the clean-up".
  const auto fail = [failed](const char* step) {
    if (!failed->empty()) *failed += ", ";
    *failed += step;
  };

  // Neither a test location nor a dry run touches the machine's real service.
  if (!plan.test_location && !dry && host_service_exists()) {
    // Only the service of this copy goes: another copy (the all-users one
    // while a per-user copy is removed) keeps its own.
    if (!host_service_runs(program)) {
      LOG_INFO("uninstall: the service runs another copy of the program, left in place");
    } else if (!uninstall_service()) {
      fail("removing the service");
    }
  }
  if (const int ended = end_other_instances(program); ended > 0) {
    LOG_INFO("uninstall: %d running instance(s) ended", ended);
  }
  // A test location runs these items only in a dry run; a normal location always runs them. Their
  // results do not enter `failed`.
  if (!plan.test_location || dry) {
    const LaunchOptions options;
    run_setup_item(L"autostart-off", options);
    run_setup_item(L"vdd-off,printer-off", options);
  }
  // The link scheme and the update folder belong to the real installation, so removing a test copy
  // leaves them alone.
  if (!plan.test_location) {
    unregister_url_protocol(program);
    clear_update_folder();
  }
  if (remove_installation_entries(plan) != kRemoveDone) fail("removing the entry under Apps");
  // Comes last because Windows does not let a running program's file be deleted: the files can
  // only go once this process has exited.
  const bool cleanup = start_cleanup(plan);
  if (!cleanup) fail("starting the clean-up");
  LOG_INFO("uninstall: done%s", cleanup ? ", the program files go away once this process exits" : "");
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_installer_step_program_for_tests(const std::wstring& program) { g_installer_step_program = program; }
#endif

// Asks for no more than the status right, which is enough to learn whether the service can be
// opened.
bool host_service_exists() { return static_cast<bool>(open_host_service(SERVICE_QUERY_STATUS)); }

// Reads the service's configured command line and compares its first argument with `program`. Any
// failure on the way counts as "not this program", which makes remove_copy leave the service in
// place.
bool host_service_runs(const std::wstring& program) {
  const ServiceHandle service = open_host_service(SERVICE_QUERY_CONFIG);
  if (!service) return false;
  DWORD needed = 0;
  // The first call has no buffer and is expected to fail; it only reports the size needed. That
  // size covers the structure and the strings it points to, so `buffer` must outlive every use of
  // `config`.
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  if (needed == 0) return false;
  std::unique_ptr<BYTE[]> buffer(new BYTE[needed]);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.get());
  if (!QueryServiceConfigW(service.get(), config, needed, &needed) || !config->lpBinaryPathName) return false;
  int argc = 0;
  // The configured path may be quoted and followed by switches, so a plain text comparison would
  // miss it. Splitting turns "C:\a b\x.exe" --y into C:\a b\x.exe and --y, and only the first part
  // is compared.
  wchar_t** argv = CommandLineToArgvW(config->lpBinaryPathName, &argc);
  if (!argv) return false;
  const bool same = argc > 0 && _wcsicmp(argv[0], program.c_str()) == 0;
  // The pointers and strings of argv are one block, released by this single call, so the
  // comparison has to be done before it.
  LocalFree(argv);
  return same;
}

int install_cli_main(const std::vector<std::wstring>& args) {
  const bool install = has_argument(args, L"--install");
  // Returns before anything is set up, so that a normal launch can carry on untouched. With both
  // switches given, --install wins.
  if (!install && !has_argument(args, L"--uninstall")) return -1;
  const LaunchOptions options = parse_launch_options(args);
  // The profile has to be set before the log name is built from it, and the log name before the
  // first line is logged.
  if (!options.profile.empty()) set_profile_name(options.profile);
  log_base_name = profile_name().empty() ? std::wstring(L"Kelvaron") : L"Kelvaron-" + profile_name();
  install_crash_handlers();

  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const int code = install ? install_cli(args) : uninstall_cli(args);
  // Only a successful CoInitializeEx may be balanced. S_FALSE, meaning COM was already initialised
  // on this thread, counts as success and needs it too.
  if (SUCCEEDED(com)) CoUninitialize();
  LOG_INFO("%s: exit code %d", install ? "install" : "uninstall", code);
  return code;
}

int install_cli(const std::vector<std::wstring>& args) {
  const bool per_user = has_argument(args, L"--user");
  const InstallPlan plan = make_install_plan(per_user);
  const bool dry = setup_dry();
  LOG_INFO("install: installing for %s%s", per_user ? "this user only" : "all users",
           plan.test_location ? " (test location)" : "");

  // Whether autostart has to move is settled before any file is written. In a test location that
  // takes a dry run as well, so that a test does not redirect the real entry.
  bool repoint = false;
  if (plan.test_location) {
    repoint = dry && autostart_enabled();
  } else if (per_user) {
    repoint = autostart_enabled();
  } else {
    // An all-users install stops here, with nothing written yet, when the service exists. A
    // per-user install does not look at the service.
    if (host_service_exists()) {
      LOG_WARN("install: this computer runs the service, not installed: upgrade it with the installer instead");
      return kInstallExitServiceInstalled;
    }
    repoint = autostart_enabled();
  }

  const int result = install_program(plan, std::wstring(), has_argument(args, L"--desktop"));
  if (result != kInstallDone) return exit_code_of(result);
  check_shipped_driver_files(plan);
  // The installed copy is started to set autostart itself, rather than this process doing it. A
  // failure is only logged: the program is installed by then, so the exit code stays
  // kInstallExitDone.
  if (repoint) {
    const int setup = run_installed(plan.program_file(), L"--setup autostart");
    if (setup != 0) {
      LOG_WARN("install: start with Windows still points at the old copy (setup exit %d)", setup);
    } else {
      LOG_INFO("install: start with Windows now starts the installed copy");
    }
  }
  return kInstallExitDone;
}

void check_shipped_driver_files(const InstallPlan& plan) {
  const std::wstring folder = plan.install_dir + L"\\" + kVddFolderName;
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  // No driver folder means that no driver came along, which is fine.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  VddPaths paths;
  if (locate_package(folder, &paths) && verify_package(paths)) return;
  LOG_WARN("install: the display driver files that came along are not the ones this version ships, not kept");
  // The entries of driver_files are joined to the install folder, not to the driver folder.
  // RemoveDirectoryW takes only an empty folder, so a file not on the list keeps it in place.
  for (const std::wstring& entry : driver_files()) DeleteFileW((plan.install_dir + L"\\" + entry).c_str());
  RemoveDirectoryW(folder.c_str());
}

int run_installed(const std::wstring& file, const std::wstring& arguments) {
  // The quotes keep a path with blanks together as the first argument, as in "C:\a b\x.exe"
  // --setup autostart.
  std::wstring line = L"\"" + file + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!launch_process(file.c_str(), line, CREATE_NO_WINDOW, &startup, &info, "the installed copy's setup step")) {
    return -1;
  }
  // The thread handle is not needed and is closed at once; the process handle is kept for the wait
  // and the exit code.
  CloseHandle(info.hThread);
  UniqueHandle process(info.hProcess);
  DWORD code = 0;
  // Running out of time gives -1 like a failed start, but the child is not ended and may still
  // finish its work.
  if (WaitForSingleObject(process.get(), kRunInstalledWaitMs) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.get(), &code)) {
    return -1;
  }
  return static_cast<int>(code);
}

// The order of the checks matters: is there a copy to remove, does the installer own it, are the
// rights sufficient, does the user agree. Nothing is removed before all four are settled.
int uninstall_cli(const std::vector<std::wstring>& args) {
  const bool quiet = has_argument(args, L"--quiet");
  InstallPlan plan;
  InstalledCopy copy;
  if (!own_installation(&plan, &copy)) {
    LOG_WARN("uninstall: this copy is not an installed one, nothing done");
    show_box(quiet, L"当前为免安装运行，无需卸载", MB_ICONINFORMATION);
    return kUninstallExitNotInstalled;
  }
  if (copy.by_installer) return hand_to_installer(copy, quiet);
  // Comes before the question, so that the elevated process asks it and the user is not asked
  // twice. Only an all-users copy outside a test location needs the elevation. kUninstallExitDone
  // here means that the relaunch worked, not that the removal is finished.
  if (!plan.per_user && !plan.test_location && !install_elevated()) {
    return relaunch_elevated(quiet ? L"--uninstall --quiet" : L"--uninstall") ? kUninstallExitDone
                                                                              : kUninstallExitNoElevation;
  }
  if (!quiet) {
    const std::wstring question =
        format_text(L"确定卸载%1？\n\n进行中的会话将断开，设置和设备代码将保留", {kProductDisplayName});
    // "No" is the default button, so pressing Enter by reflex removes nothing. Closing the box
    // counts as a refusal too.
    if (MessageBoxW(nullptr, question.c_str(), kProductDisplayName, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) !=
        IDYES) {
      LOG_INFO("uninstall: cancelled");
      return kUninstallExitCancelled;
    }
  }
  std::string failed;
  remove_copy(plan, &failed);
  if (!failed.empty()) {
    LOG_WARN("uninstall: not completely removed: %s failed", failed.c_str());
    show_box(quiet, format_text(L"%1未完全卸载，详情见日志", {kProductDisplayName}), MB_ICONWARNING);
    return kUninstallExitIncomplete;
  }
  show_box(quiet, format_text(L"%1已卸载", {kProductDisplayName}), MB_ICONINFORMATION);
  return kUninstallExitDone;
}

void clear_update_folder() {
  const std::wstring folder = data_dir() + L"\\update";
  CreateDirectoryW(folder.c_str(), nullptr);
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      // The folder's own "." and ".." entries carry the directory attribute and are skipped with
      // the subfolders. A subfolder therefore stays and keeps RemoveDirectoryW from removing the
      // folder.
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((folder + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    // The search holds the folder open, so it has to be closed before the folder can be removed.
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

InstalledVersionInfo installed_version_info() {
  const InstallPlan machine = make_install_plan(false);
  const InstallPlan user = make_install_plan(true);
  const InstalledCopy machine_copy = find_installed_copy(machine);
  const InstalledCopy user_copy = find_installed_copy(user);
  const std::wstring folder = own_folder();

  InstalledVersionInfo info;
  info.machine_dir = machine.install_dir;
  info.user_dir = user.install_dir;
  // Running from either copy gives state 1, even when the other copy exists as well.
  if ((machine_copy.found && same_folder(folder, machine_copy.dir)) ||
      (user_copy.found && same_folder(folder, user_copy.dir))) {
    info.state = 1;
  } else if (machine_copy.found || user_copy.found) {
    info.state = 2;
  }
  // With both copies present, the all-users one is described. The pointer refers to the locals
  // above and is not kept beyond this function.
  const InstalledCopy* copy = machine_copy.found ? &machine_copy : user_copy.found ? &user_copy : nullptr;
  if (copy) {
    info.dir = copy->dir;
    info.version = copy->version;
    // Strictly above: an equal version is not newer.
    info.newer = compare_versions(copy->version, kProgramVersion) > 0;
  }
  return info;
}

int run_installer_step(bool per_user, bool desktop) {
  std::wstring parameters = L"--install";
  if (per_user) parameters += L" --user";
  if (desktop) parameters += L" --desktop";
  // Elevation is asked for only when all three hold: all users, not elevated yet, and not a test
  // location. A per-user install keeps the caller's rights and so the caller's account.
  const bool elevate = !per_user && !install_elevated() && !make_install_plan(false).test_location;
  std::wstring program = module_path();
#if defined(KELVARON_TEST_BUILD)
  if (!g_installer_step_program.empty()) program = g_installer_step_program;
#endif
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // SEE_MASK_NOCLOSEPROCESS makes the shell hand back the process handle that the wait below
  // depends on. SEE_MASK_FLAG_NO_UI keeps the shell's own error boxes away, since the exit code
  // reports the failure.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = elevate ? L"runas" : L"open";
  info.lpFile = program.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;
  // The shell can succeed without giving a process handle, and without one there is nothing to
  // wait for. A declined elevation prompt ends up here too.
  if (!launch_shell(&info, "the installer step") || !info.hProcess) {
    LOG_WARN("install: the installer step did not start (%lu)", GetLastError());
    return kInstallExitNeedsElevation;
  }
  UniqueHandle process(info.hProcess);
  DWORD code = 0;
  // On a timeout the child is left running, so an install may still complete after this has
  // returned kInstallExitNotWritten.
  if (WaitForSingleObject(process.get(), kInstallerStepWaitMs) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.get(), &code)) {
    return kInstallExitNotWritten;
  }
  return static_cast<int>(code);
}

}  // namespace kelvaron
