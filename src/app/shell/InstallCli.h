// The run modes "--install" (with "--user" and "--desktop") and "--uninstall"
// (with "--quiet"), and what the main window's install prompt asks of them:
// which copy is installed, and this program's own "--install" run as a child,
// elevated when it must be.
//
// The modes run on the process's first thread in a COM apartment of their own.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "app/shell/SelfInstall.h"

namespace kelvaron {

// Exit codes of --install.
constexpr int kInstallExitDone = 0;
constexpr int kInstallExitNeedsElevation = 20;  // also: the installer step did not start
constexpr int kInstallExitNotReadable = 21;
constexpr int kInstallExitInUse = 22;
constexpr int kInstallExitNotWritten = 23;      // also: the installer step gave no answer in time
constexpr int kInstallExitNoEntry = 24;
constexpr int kInstallExitServiceInstalled = 25;

// Exit codes of --uninstall.
constexpr int kUninstallExitDone = 0;
constexpr int kUninstallExitNotInstalled = 30;
constexpr int kUninstallExitNoElevation = 31;
constexpr int kUninstallExitCancelled = 32;
constexpr int kUninstallExitIncomplete = 33;  // a removal step failed: see the log

constexpr DWORD kRunInstalledWaitMs = 60000;
constexpr DWORD kInstallerStepWaitMs = 180000;
constexpr DWORD kEndInstanceWaitMs = 3000;

struct InstalledVersionInfo {
  int state = 0;  // 0 none, 1 this process runs from an installed copy, 2 a copy exists elsewhere
  std::wstring dir;
  std::string version;
  bool newer = false;  // that copy's version is above this program's
  std::wstring machine_dir, user_dir;
};

// -1 when the arguments hold neither mode; otherwise the mode's exit code.
int install_cli_main(const std::vector<std::wstring>& args);
int install_cli(const std::vector<std::wstring>& args);
int uninstall_cli(const std::vector<std::wstring>& args);

InstalledVersionInfo installed_version_info();

// Runs this program's "--install" as a hidden child (through the elevation
// prompt for all users from a normal process) and returns its exit code.
int run_installer_step(bool per_user, bool desktop);

// Runs an installed program file with `arguments`; its exit code, or -1.
int run_installed(const std::wstring& file, const std::wstring& arguments);

// Driver files that do not match this version's pins are taken out again.
void check_shipped_driver_files(const InstallPlan& plan);

// Empties and removes the data folder's "update" folder.
void clear_update_folder();

// The service "KelvaronHost" exists.
bool host_service_exists();
// The service "KelvaronHost" runs `program` (its binary, letter case ignored).
bool host_service_runs(const std::wstring& program);

#if defined(KELVARON_TEST_BUILD)
// The program run_installer_step starts in place of this one; empty: this one.
void set_installer_step_program_for_tests(const std::wstring& program);
#endif

}  // namespace kelvaron
