/*
 * Installs the running program or a given file, for one user or the whole machine, and finds a
 * copy installed earlier. make_install_plan settles the folders and the registry key, and the
 * other steps work from that plan. install_program copies the source to a ".new" file, moves it
 * over the target, adds the driver files, writes the entry under Apps and then creates shortcuts.
 * A failure before the move leaves the old program file in place. find_installed_copy reads the
 * same entry back and checks it against the disk.
 */
#include "app/shell/SelfInstall.h"

#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <cwchar>

#include "app/shell/ProductPages.h"
#include "core/api/ApiBase.h"
#include "core/base/Log.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "host/vdd/VddIds.h"

namespace kelvaron {
namespace {

using Microsoft::WRL::ComPtr;

constexpr char kNotReadable[] = "the program file cannot be read, or it already is the installed copy";
constexpr char kNotWritten[] = "the files could not be written";
// Starting sizes for the path buffers, not limits; the loops that use them grow the buffer.
constexpr DWORD kFullPathChars = 260;
constexpr DWORD kImagePathChars = 520;

bool is_path_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Trailing separators dropped while the path is longer than "C:\".
std::wstring trim_trailing_separators(std::wstring path) {
  while (path.size() > 3 && is_path_separator(path.back())) path.pop_back();
  return path;
}

std::wstring install_known_folder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::wstring result;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) result = path;
  // The memory must be freed even when the call failed, and CoTaskMemFree accepts null.
  CoTaskMemFree(path);
  return result;
}

// A text value of the entry (64-bit view): plain or expandable strings of at
// most kEntryTextMaxChars; empty when missing, of another type or longer.
std::wstring read_entry_text(const InstallPlan& plan, const wchar_t* name) {
  HKEY key = nullptr;
  // write_apps_entry asks for the same 64-bit view, so a 32-bit build finds what it wrote.
  if (RegOpenKeyExW(plan.root(), plan.uninstall_key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS) {
    return {};
  }
  wchar_t buffer[kEntryTextMaxChars + 1] = {};
  DWORD bytes = sizeof(buffer);
  const LSTATUS status = RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                                      nullptr, buffer, &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return {};
  return std::wstring(buffer, wcsnlen(buffer, kEntryTextMaxChars));
}

// Resolves a path against the current folder and normalises its separators. When that fails, the
// path comes back as it was given.
std::wstring absolute_install_path(const std::wstring& path) {
  DWORD size = kFullPathChars;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::wstring buffer(size, L'\0');
    const DWORD n = GetFullPathNameW(path.c_str(), size, buffer.data(), nullptr);
    if (n == 0) break;
    // On success `n` leaves out the terminator and is below `size`. Otherwise it is the size
    // needed: a 300-character result reports 301, and the next try uses 302.
    if (n < size) return buffer.substr(0, n);
    size = n + 1;
  }
  return path;
}

// Doubles the buffer from 520 characters up to 4160 over four tries; the result is empty if that
// is still too short or another error occurs.
std::wstring running_image_path() {
  DWORD size = kImagePathChars;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::wstring buffer(size, L'\0');
    DWORD n = size;
    if (QueryFullProcessImageNameW(GetCurrentProcess(), 0, buffer.data(), &n)) return buffer.substr(0, n);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    size *= 2;
  }
  return {};
}

UniqueHandle open_for_reading(const std::wstring& path) {
  // Sharing only for reading keeps others from writing, renaming or deleting the file while it is
  // being copied.
  return UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

// The running program file, opened; retried while the image path cannot be
// opened or has changed under us (an update moving files around).
UniqueHandle open_running_program(std::wstring* path) {
  for (int attempt = 0; attempt < kInstallOpenTries; ++attempt) {
    const std::wstring image = running_image_path();
    if (image.empty()) return {};
    UniqueHandle file = open_for_reading(image);
    if (!file) {
      Sleep(kInstallOpenPauseMs);
      continue;
    }
    // The path is asked for again once the file is open. If it has changed in between, the opened
    // file may not be the running program, so the loop starts over with the new path.
    if (_wcsicmp(running_image_path().c_str(), image.c_str()) == 0) {
      *path = image;
      return file;
    }
  }
  return {};
}

bool is_folder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so it must be ruled out before the directory bit is
  // tested.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The folder with every missing parent; either separator counts (a test root
// may be written with "/"), and folders that exist already are fine.
bool create_install_folder(const std::wstring& path) {
  if (path.empty()) return false;
  // For "C:\a\b" this visits "C:", which the colon test skips, and then "C:\a"; the last folder is
  // left to the call after the loop. Starting at 1 passes over a leading separator.
  for (size_t at = path.find_first_of(L"\\/", 1); at != std::wstring::npos; at = path.find_first_of(L"\\/", at + 1)) {
    const std::wstring parent = path.substr(0, at);
    if (!parent.empty() && parent.back() != L':' && !is_folder(parent)) CreateDirectoryW(parent.c_str(), nullptr);
  }
  // Failures on the parents are ignored because they surface here. An existing name is accepted,
  // and is_folder then rejects it if it is a plain file.
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  return is_folder(path);
}

// Makes one level only, so the install folder must already exist.
bool create_driver_folder(const std::wstring& path) {
  return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// Copies the open source into `target`; the byte count on success, -1 (and
// no file left) on failure with the system error in `error`.
int64_t copy_into(HANDLE source, const std::wstring& target, DWORD* error) {
  // CREATE_ALWAYS empties a leftover from an earlier attempt, and a share mode of 0 keeps others
  // out while writing.
  UniqueHandle out(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
  if (!out) {
    *error = GetLastError();
    return -1;
  }
  std::string block(kInstallCopyBlockBytes, '\0');
  int64_t total = 0;
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source, block.data(), kInstallCopyBlockBytes, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(out.get(), block.data(), got, &put, nullptr) || put != got) {
      ok = false;
      break;
    }
    total += got;
  }
  // An empty source ends the loop without any error, so one is set here for the caller to report.
  if (ok && total == 0) SetLastError(ERROR_HANDLE_EOF);
  // Flushing puts the data on disk before the caller renames the file into place.
  ok = ok && total > 0 && FlushFileBuffers(out.get());
  if (!ok) {
    *error = GetLastError();
    // The error is saved before this point because the cleanup may overwrite it. The handle must
    // be closed first, as its share mode would block the deletion.
    out.reset();
    DeleteFileW(target.c_str());
    return -1;
  }
  return total;
}

// Copies what it can: a driver file absent from the source is skipped silently, and a failed copy
// is logged without stopping the rest.
void copy_driver_files(const std::wstring& source_folder, const std::wstring& install_dir) {
  for (const std::wstring& entry : driver_files()) {
    const std::wstring from = source_folder + L"\\" + entry;
    if (!plain_file_exists(from)) continue;
    const std::wstring to = install_dir + L"\\" + entry;
    if (!create_driver_folder(parent_folder(to)) || !CopyFileW(from.c_str(), to.c_str(), FALSE)) {
      LOG_WARN("install: %ls was not copied (%lu)", entry.c_str(), GetLastError());
    }
  }
}

bool set_text(HKEY key, const wchar_t* name, const std::wstring& value) {
  // The size counts bytes and includes the terminating NUL, as REG_SZ data requires.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool set_number(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
         ERROR_SUCCESS;
}

std::wstring today_text() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  // Three WORD values print at most 15 digits, so 16 characters hold them with the NUL.
  wchar_t text[16];
  swprintf(text, 16, L"%04u%02u%02u", now.wYear, now.wMonth, now.wDay);
  return text;
}

bool create_shortcuts(const InstallPlan& plan, bool desktop_shortcut) {
  const std::wstring program = plan.program_file();
  const std::wstring uninstall = uninstall_shortcut_name();
  bool ok = create_install_folder(plan.start_menu_dir);
  ok = ok && create_shortcut(plan.start_menu_dir + L"\\" + kProductDisplayName + L".lnk", program, L"",
                             kProductDisplayName);
  // The call stands before `&& ok` so that this shortcut is tried even when the previous one
  // failed; the failure still reaches the result.
  ok = create_shortcut(plan.start_menu_dir + L"\\" + uninstall + L".lnk", program, L"--uninstall", uninstall) && ok;
  if (desktop_shortcut && !plan.desktop_dir.empty()) {
    ok = create_install_folder(plan.desktop_dir) &&
         create_shortcut(plan.desktop_dir + L"\\" + kProductDisplayName + L".lnk", program, L"", kProductDisplayName) &&
         ok;
  }
  return ok;
}

}  // namespace

bool plain_file_exists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool install_elevated() {
#if defined(KELVARON_TEST_BUILD)
  // The variable can only turn elevation off; any other value falls through to the real check.
  if (get_env("KELVARON_TEST_NOT_ELEVATED") == "1") return false;
#endif
  return is_elevated();
}

// Chooses the folders and the registry key, either below KELVARON_INSTALL_ROOT when that is set or
// from the system's known folders. An early return leaves the install folder and the key empty.
InstallPlan make_install_plan(bool per_user) {
  InstallPlan plan;
  plan.per_user = per_user;
  const std::wstring root = trim_trailing_separators(utf8_to_wide(get_env("KELVARON_INSTALL_ROOT")));
  if (!root.empty()) {
    plan.test_location = true;
    // A drive root keeps its separator after trimming; joined, it would double.
    std::wstring base = root;
    while (!base.empty() && is_path_separator(base.back())) base.pop_back();
    if (base.empty()) return plan;  // "\" or "/" alone names no folder: the plan stays invalid
    const size_t cut = base.find_last_of(L"\\/");
    const std::wstring last = cut == std::wstring::npos ? base : base.substr(cut + 1);
    const std::wstring kind = per_user ? L"user" : L"machine";
    base += L"\\" + kind;
    plan.install_dir = base + L"\\Programs\\Kelvaron";
    plan.start_menu_dir = base + L"\\Menu\\" + kProductDisplayName;
    plan.desktop_dir = base + L"\\Desktop";
    plan.uninstall_key = std::wstring(kTestInstallKey) + L"\\Uninstall\\" + last + L"-" + kind;
    return plan;
  }
  const std::wstring programs = install_known_folder(per_user ? FOLDERID_UserProgramFiles : FOLDERID_ProgramFiles);
  const std::wstring menu = install_known_folder(per_user ? FOLDERID_Programs : FOLDERID_CommonPrograms);
  plan.desktop_dir = install_known_folder(per_user ? FOLDERID_Desktop : FOLDERID_PublicDesktop);
  plan.machine_key = !per_user;
  // A missing desktop folder does not spoil the plan, because create_shortcuts skips an empty
  // desktop_dir.
  if (programs.empty() || menu.empty()) return plan;
  plan.install_dir = programs + L"\\Kelvaron";
  plan.start_menu_dir = menu + L"\\" + kProductDisplayName;
  plan.uninstall_key = kUninstallKey;
  return plan;
}

InstalledCopy find_installed_copy(const InstallPlan& plan) {
  InstalledCopy copy;
  if (!plan.valid()) return copy;
  std::wstring dir = read_entry_text(plan, L"InstallLocation");
  // Falls back to the value in which Inno Setup records its folder.
  if (dir.empty()) dir = read_entry_text(plan, L"Inno Setup: App Path");
  dir = trim_trailing_separators(dir);
  // The entry alone is not enough: if the program file is gone from the folder, the copy counts as
  // not found.
  if (dir.empty() || !plain_file_exists(dir + L"\\" + kInstalledProgramName)) return copy;
  copy.found = true;
  copy.dir = dir;
  copy.version = wide_to_utf8(read_entry_text(plan, L"DisplayVersion"));
  copy.by_installer = plain_file_exists(dir + L"\\" + kInstallerUninstallerName);
  return copy;
}

bool same_folder(const std::wstring& a, const std::wstring& b) {
  if (a.empty() || b.empty()) return false;
  // Compares the resolved paths as text without regard to case, so "C:/Apps/X/" matches
  // "c:\apps\x". An empty path matches nothing, not even another empty one.
  return _wcsicmp(trim_trailing_separators(absolute_install_path(a)).c_str(), trim_trailing_separators(absolute_install_path(b)).c_str()) == 0;
}

std::wstring parent_folder(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  // "C:\a\b.exe" gives "C:\a"; a bare file name gives an empty string.
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

// The paths are relative, so copy_driver_files can join the same entry to the source folder and to
// the install folder. The list is built once, on first use.
const std::vector<std::wstring>& driver_files() {
  static const std::vector<std::wstring> files = [] {
    const std::wstring folder = std::wstring(kVddFolderName) + L"\\";
    return std::vector<std::wstring>{folder + kVddInfName, folder + kVddCatalogName, folder + kVddLibraryName,
                                     folder + L"LICENSE"};
  }();
  return files;
}

std::wstring uninstall_shortcut_name() { return std::wstring(L"卸载 ") + kProductDisplayName; }

// Runs the whole installation and returns one of the kInstall... codes. Only a failure up to the
// move, or in writing the entry, changes the result; driver files and shortcuts that fail are just
// logged.
int install_program(const InstallPlan& plan, const std::wstring& source, bool desktop_shortcut) {
  if (!plan.valid()) return kInstallNotWritten;
  // Only a machine-wide plan in the real system folders needs elevation.
  if (!plan.per_user && !plan.test_location && !install_elevated()) return kInstallNeedsElevation;

  std::wstring source_path = source;
  // An empty source means the running program, whose path is then stored in source_path; the
  // driver files are taken from that path's folder.
  UniqueHandle file = source.empty() ? open_running_program(&source_path) : open_for_reading(source);
  if (!file) {
    LOG_WARN("install: the program file to install cannot be opened (%lu)", GetLastError());
    return kInstallNotReadable;
  }
  const std::wstring source_folder = parent_folder(source_path);
  // Installing from the install folder would replace the program with itself, so it is refused
  // before anything is written.
  if (same_folder(source_folder, plan.install_dir)) {
    const DWORD error = GetLastError();
    LOG_WARN("install: not installed: %s (%lu)", kNotReadable, error);
    return kInstallNotReadable;
  }

  const std::wstring target = plan.program_file();
  // The copy is written beside the target, so the move is a rename within one folder and a
  // half-written file never bears the program's name.
  const std::wstring fresh = target + L".new";
  DWORD error = 0;
  int64_t copied = -1;
  if (!create_install_folder(plan.install_dir)) {
    error = GetLastError();
  } else {
    copied = copy_into(file.get(), fresh, &error);
  }
  file.reset();
  if (copied < 0) {
    LOG_WARN("install: not installed: %s (%lu)", kNotWritten, error);
    return kInstallNotWritten;
  }

  bool moved = false;
  for (int attempt = 0; attempt < kInstallMoveTries && !moved; ++attempt) {
    // The pause comes between tries only, giving a program that still holds the target time to
    // close.
    if (attempt > 0) Sleep(kInstallMovePauseMs);
    moved = MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!moved) error = GetLastError();
  }
  if (!moved) {
    // `error` was saved in the loop, so this deletion cannot disturb the choice of result below.
    DeleteFileW(fresh.c_str());
    LOG_WARN("install: the program file in %ls could not be replaced (%lu)", plan.install_dir.c_str(), error);
    // These are the errors a target that is running or held open gives, which the caller can tell
    // apart from other write failures.
    const bool in_use = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                        error == ERROR_USER_MAPPED_FILE;
    return in_use ? kInstallInUse : kInstallNotWritten;
  }

  copy_driver_files(source_folder, plan.install_dir);
  // The installer's own uninstaller in the folder marks a copy it manages. Such a copy gets only a
  // new version in its entry and no shortcuts.
  const bool by_installer = plain_file_exists(plan.install_dir + L"\\" + kInstallerUninstallerName);
  // The program file has already been replaced here, so a failure gets its own code and nothing is
  // rolled back.
  if (!write_apps_entry(plan, static_cast<uint64_t>(copied), by_installer)) {
    LOG_WARN("install: the files are in place but the entry under Apps could not be written (%lu)", GetLastError());
    return kInstallNoEntry;
  }
  if (!by_installer && !create_shortcuts(plan, desktop_shortcut)) {
    LOG_WARN("install: some shortcuts could not be created");
  }
  LOG_INFO("install: version %s is now in %ls%s", kProgramVersion, plan.install_dir.c_str(),
           by_installer ? " (that copy was set up by the installer: its shortcuts and uninstaller were left alone)"
                        : "");
  return kInstallDone;
}

bool write_apps_entry(const InstallPlan& plan, uint64_t program_bytes, bool update_only) {
  HKEY key = nullptr;
  // Opens the key if it exists and creates it otherwise, so installing again overwrites the values
  // in place.
  if (RegCreateKeyExW(plan.root(), plan.uninstall_key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const std::wstring program = plan.program_file();
  // The quotes keep a path with spaces, such as one under "Program Files", together as one word of
  // the command line.
  const std::wstring quoted = L"\"" + program + L"\"";
  // Written in both modes. Each later value is tried only while all before it succeeded, and those
  // already written stay after a failure.
  bool ok = set_text(key, L"DisplayVersion", utf8_to_wide(kProgramVersion));
  if (!update_only) {
    ok = ok && set_text(key, L"DisplayName", kProductDisplayName);
    ok = ok && set_text(key, L"DisplayIcon", program);
    ok = ok && set_text(key, L"Publisher", L"Kelvaron");
    ok = ok && set_text(key, L"URLInfoAbout", kProductSiteUrl);
    ok = ok && set_text(key, L"InstallLocation", plan.install_dir + L"\\");
    ok = ok && set_text(key, L"UninstallString", quoted + L" --uninstall");
    ok = ok && set_text(key, L"QuietUninstallString", quoted + L" --uninstall --quiet");
    ok = ok && set_text(key, L"InstallDate", today_text());
    ok = ok && set_number(key, L"NoModify", 1);
    ok = ok && set_number(key, L"NoRepair", 1);
    // Windows expects kilobytes here, so the byte count is divided by 1024: 5242880 bytes become
    // 5120.
    ok = ok && set_number(key, L"EstimatedSize", static_cast<DWORD>(program_bytes >> 10));
    ok = ok && set_number(key, L"KelvaronSelfInstall", 1);
  }
  RegCloseKey(key);
  return ok;
}

bool create_shortcut(const std::wstring& path, const std::wstring& target, const std::wstring& arguments,
                     const std::wstring& description) {
  ComPtr<IShellLinkW> link;
  // COM must already be initialised on the calling thread, or this fails and no shortcut is made.
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&link)))) return false;
  link->SetPath(target.c_str());
  link->SetArguments(arguments.c_str());
  link->SetIconLocation(target.c_str(), 0);
  link->SetWorkingDirectory(parent_folder(target).c_str());
  link->SetDescription(description.c_str());
  ComPtr<IPersistFile> file;
  // Only this step writes the file, so its result decides success; the results of the setters
  // above are not checked.
  return SUCCEEDED(link.As(&file)) && SUCCEEDED(file->Save(path.c_str(), TRUE));
}

}  // namespace kelvaron
