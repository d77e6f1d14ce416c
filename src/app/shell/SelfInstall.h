// Self-installation: the running program file copied into a program folder
// (for all users or for the current user only) with the display driver files
// that came along, the entry under Apps and the start-menu and desktop
// shortcuts; and the removal of what it made. A copy that the separate
// installer package set up (its uninstaller "unins000.exe" sits in the
// folder) keeps its shortcuts and uninstaller: only the program file, the
// driver files and the version value are replaced.
//
// Any thread that has entered a COM apartment (the shortcuts are shell links).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kelvaron {

constexpr wchar_t kInstalledProgramName[] = L"Kelvaron.exe";
constexpr wchar_t kProductDisplayName[] = L"澄隼 Kelvaron";
constexpr wchar_t kInstallerUninstallerName[] = L"unins000.exe";
constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{1B048AC5-17FD-4CE7-AA39-731107732770}_is1";
constexpr wchar_t kTestInstallKey[] = L"Software\\Kelvaron-test";
constexpr DWORD kEntryTextMaxChars = 1023;
constexpr DWORD kInstallCopyBlockBytes = 1 << 20;
constexpr int kInstallOpenTries = 5;
constexpr DWORD kInstallOpenPauseMs = 200;
constexpr int kInstallMoveTries = 6;
constexpr DWORD kInstallMovePauseMs = 300;

// Results of install_program.
constexpr int kInstallDone = 0;
constexpr int kInstallNeedsElevation = 1;
constexpr int kInstallNotReadable = 2;  // or it already is the installed copy
constexpr int kInstallInUse = 3;
constexpr int kInstallNotWritten = 4;   // also: an invalid plan
constexpr int kInstallNoEntry = 5;

// Results of remove_installation_entries.
constexpr int kRemoveDone = 0;
constexpr int kRemoveNeedsElevation = 1;
constexpr int kRemoveNotSelfInstalled = 2;
constexpr int kRemoveFailed = 3;  // the entry under Apps is still there

struct InstallPlan {
  bool per_user = false;
  std::wstring install_dir;
  std::wstring start_menu_dir;
  std::wstring desktop_dir;     // may be empty
  bool machine_key = false;     // the entry lives under HKEY_LOCAL_MACHINE
  std::wstring uninstall_key;
  bool test_location = false;   // from KELVARON_INSTALL_ROOT

  bool valid() const { return !install_dir.empty() && !start_menu_dir.empty() && !uninstall_key.empty(); }
  std::wstring program_file() const { return install_dir + L"\\" + kInstalledProgramName; }
  HKEY root() const { return machine_key ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
};

struct InstalledCopy {
  bool found = false;
  std::wstring dir;
  std::string version;
  bool by_installer = false;
};

// Where an installation goes. KELVARON_INSTALL_ROOT, when set, puts every
// folder and the entry under a test root of its own.
InstallPlan make_install_plan(bool per_user);

InstalledCopy find_installed_copy(const InstallPlan& plan);

// The two paths name the same folder (made absolute, trailing separators
// dropped, letter case ignored); false when either is empty.
bool same_folder(const std::wstring& a, const std::wstring& b);

// The text before the last "\" or "/"; empty when there is none.
std::wstring parent_folder(const std::wstring& path);

// The display driver's files, relative to the program's folder.
const std::vector<std::wstring>& driver_files();

// One of the kInstall* results. Without `source` the running program file is
// installed.
int install_program(const InstallPlan& plan, const std::wstring& source, bool desktop_shortcut);

bool write_apps_entry(const InstallPlan& plan, uint64_t program_bytes, bool update_only);

bool create_shortcut(const std::wstring& path, const std::wstring& target, const std::wstring& arguments,
                     const std::wstring& description);

// "卸载 澄隼 Kelvaron": the uninstall shortcut's name and description.
std::wstring uninstall_shortcut_name();

// One of the kRemove* results: the shortcuts and the entry under Apps of a
// self-installed copy go (a desktop shortcut only when it points at it).
int remove_installation_entries(const InstallPlan& plan);

// The target stored in a shortcut, unexpanded; empty on any failure.
std::wstring shortcut_target(const std::wstring& path);

// The command interpreter's arguments that remove the program folder once its
// program file can be deleted; empty when they cannot be built safely.
std::wstring cleanup_command(const std::wstring& install_dir, const std::wstring& system_folder);

// Starts the hidden clean-up, or failing that schedules the program file's
// deletion at the next restart; false when neither happened.
bool start_cleanup(const InstallPlan& plan);

// The path names an existing file (not a folder).
bool plain_file_exists(const std::wstring& path);

// The process may act for all users. Test builds answer false while
// KELVARON_TEST_NOT_ELEVATED is "1" (every Wine process is elevated).
bool install_elevated();

}  // namespace kelvaron
