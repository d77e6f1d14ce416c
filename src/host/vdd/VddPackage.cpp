/*
 * Puts the indirect display driver into the Windows driver store and takes it out again.
 * Installing goes from the located files through the digest check and the publisher's trust to
 * pnputil, and records two registry values: the published INF name and the thumbprint of a
 * certificate that was added. Removal starts from those two values and changes nothing when both
 * are missing. No state stays in memory between calls, so the registry is the only link from an
 * install to its removal. Folders, registry key, digests, the elevation test and the wait for
 * pnputil come from VddPackageSystem, so a caller can replace them.
 */
#include "host/vdd/VddPackage.h"

#include <algorithm>
#include <cwctype>
#include <vector>

#include "core/base/FsUtil.h"
#include "core/base/Hash.h"
#include "core/base/Log.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "core/shell/Launch.h"
#include "host/vdd/VddIds.h"

namespace kelvaron {

namespace {

std::wstring system_folder(const VddPackageSystem& system) {
  if (!system.system_folder.empty()) return system.system_folder;
  wchar_t buffer[MAX_PATH] = {};
  // GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small, so
  // a result outside 1 to 259 gives an empty path, on which package_installed and run_pnputil give
  // up.
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

std::wstring windows_folder(const VddPackageSystem& system) {
  if (!system.windows_folder.empty()) return system.windows_folder;
  wchar_t buffer[MAX_PATH] = {};
  const UINT n = GetWindowsDirectoryW(buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

bool elevated(const VddPackageSystem& system) { return system.elevated ? system.elevated() : is_elevated(); }

bool dry_setup() { return get_env("KELVARON_SETUP_DRY") == "1"; }

bool file_exists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Reads the whole file when it holds 1 byte to kVddMaxFileBytes.
bool read_limited(const std::wstring& path, std::string* out) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes, far over the
  // limit of 4194304. Checking it first keeps a huge file from being loaded; the check after the
  // read covers a file that changed in between.
  const int64_t size = (int64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  if (size < 1 || size > kVddMaxFileBytes) return false;
  return read_file(path, out) == kReadOk && !out->empty() && static_cast<int64_t>(out->size()) <= kVddMaxFileBytes;
}

// An INF may be stored as single bytes or as UTF-16, so the mark is searched in both forms. In the
// second each character is followed by a zero byte, "Ro" being 52 00 6F 00. The search minds
// letter case.
bool holds_inf_mark(const std::string& content) {
  const std::string mark = kVddInfMark;
  if (content.find(mark) != std::string::npos) return true;
  std::string wide;
  for (char c : mark) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  return content.find(wide) != std::string::npos;
}

// Every oem*.inf of the folder that holds the driver's text, in folder order.
std::vector<std::wstring> published_infs(const std::wstring& inf_folder) {
  std::vector<std::wstring> out;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((inf_folder + L"\\oem*.inf").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::string content;
    if (read_limited(inf_folder + L"\\" + data.cFileName, &content) && holds_inf_mark(content)) out.push_back(data.cFileName);
  } while (FindNextFileW(find, &data) && out.size() < 256);
  FindClose(find);
  return out;
}

// Accepts names such as "oem12.inf" in any letter case: the loop checks places 3 and 4 and stops
// at 5, where ".inf" begins. The shortest form has 8 characters, as in "oem0.inf".
// uninstall_driver puts the recorded name on pnputil's command line without quotes, so a name
// holding a space, a path or an option has to fail here.
bool is_oem_inf_name(const std::wstring& name) {
  if (name.size() < 8 || name.find_first_of(L"\\/:") != std::wstring::npos) return false;
  std::wstring lower = name;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
  if (lower.rfind(L"oem", 0) != 0 || lower.substr(lower.size() - 4) != L".inf") return false;
  for (size_t i = 3; i + 4 < lower.size(); ++i) {
    if (!std::iswdigit(lower[i])) return false;
  }
  return true;
}

// The 64-bit view is asked for explicitly so that install and removal meet the same key whatever
// the bitness of the process. Null means failure; otherwise the caller closes the key.
HKEY open_record(const VddPackageSystem& system, bool create) {
  HKEY key = nullptr;
  const REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY;
  const LSTATUS status = create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, system.registry_key.c_str(), 0, nullptr, 0,
                                                  access, nullptr, &key, nullptr)
                                : RegOpenKeyExW(HKEY_LOCAL_MACHINE, system.registry_key.c_str(), 0, access, &key);
  return status == ERROR_SUCCESS ? key : nullptr;
}

std::wstring read_record(const VddPackageSystem& system, const wchar_t* name) {
  HKEY key = open_record(system, false);
  if (!key) return {};
  // The buffer has 128 units but only 254 bytes, or 127 units, are offered, so the last one stays
  // zero. wcsnlen then leaves the stored terminator out of the result.
  wchar_t buffer[kVddMaxValueBytes / sizeof(wchar_t) + 1] = {};
  DWORD size = kVddMaxValueBytes;
  DWORD type = 0;
  const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  // A value longer than the limit counts as missing.
  if (status != ERROR_SUCCESS || type != REG_SZ) return {};
  return std::wstring(buffer, wcsnlen(buffer, size / sizeof(wchar_t)));
}

// An empty value means delete, and the key is then only opened, so clearing a record never creates
// the key. Failures are logged and not returned, so the caller goes on.
void write_record(const VddPackageSystem& system, const wchar_t* name, const std::wstring& value) {
  HKEY key = open_record(system, !value.empty());
  if (!key) {
    if (!value.empty()) LOG_WARN("virtual display driver: cannot record %ls", name);
    return;
  }
  if (value.empty()) {
    RegDeleteValueW(key, name);
  } else {
    const LSTATUS status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) LOG_WARN("virtual display driver: cannot record %ls (%ld)", name, static_cast<long>(status));
  }
  RegCloseKey(key);
}

}  // namespace

const char* vdd_install_reason(int code) {
  switch (code) {
    case kVddInstallNeedsAdmin: return "administrator rights needed";
    case kVddInstallBadPackage: return "driver files missing or not the expected ones";
    case kVddInstallUntrusted: return "the publisher certificate could not be trusted";
    case kVddInstallPnputil: return "the driver package could not be added";
    default: return "?";
  }
}

namespace {

const char* removal_reason(int code) {
  switch (code) {
    case kVddInstallNeedsAdmin: return "administrator rights needed";
    case kVddInstallPnputil: return "the driver package could not be removed";
    default: return "?";
  }
}

}  // namespace

VddPins shipped_vdd_pins() { return VddPins{kVddInfSha256, kVddCatalogSha256, kVddLibrarySha256, kVddPublisher}; }

std::wstring default_vdd_folder() {
  const std::wstring program = module_path();
  const size_t slash = program.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"." : program.substr(0, slash);
  return folder + L"\\" + kVddFolderName;
}

// Fills `out` also when it returns false, so the paths may name files that do not exist; only the
// result tells that all three are there.
bool locate_package(const std::wstring& folder, VddPaths* out) {
  VddPaths paths;
  paths.folder = folder.empty() ? default_vdd_folder() : folder;
  paths.inf = paths.folder + L"\\" + kVddInfName;
  paths.catalog = paths.folder + L"\\" + kVddCatalogName;
  paths.library = paths.folder + L"\\" + kVddLibraryName;
  *out = paths;
  return file_exists(paths.inf) && file_exists(paths.catalog) && file_exists(paths.library);
}

bool verify_package(const VddPaths& paths, const VddPins& pins) {
  const std::pair<const std::wstring*, const std::string*> files[] = {
      {&paths.inf, &pins.inf}, {&paths.catalog, &pins.catalog}, {&paths.library, &pins.library}};
  for (const auto& [path, pin] : files) {
    std::string content;
    // A pin that is not 64 characters long, the length of a SHA-256 in hex, fails before the file
    // is read. Digests are compared as text, so a pin must use the same letter case as sha256_hex.
    if (pin->size() != 64 || !read_limited(*path, &content)) return false;
    if (sha256_hex(content.data(), content.size()) != *pin) {
      LOG_WARN("virtual display driver: %ls is not the expected file", path->c_str());
      return false;
    }
  }
  return true;
}

// Looks for a store folder by its name prefix alone, so a copy that another program added counts
// too.
bool package_installed(const VddPackageSystem& system) {
  const std::wstring folder = system_folder(system);
  if (folder.empty()) return false;
  const std::wstring pattern = folder + L"\\DriverStore\\FileRepository\\" + kVddStorePrefix + L"*";
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return true;
}

std::wstring find_published_inf(const std::wstring& inf_folder) {
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((inf_folder + L"\\oem*.inf").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return {};
  std::wstring found;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::string content;
    if (read_limited(inf_folder + L"\\" + data.cFileName, &content) && holds_inf_mark(content)) {
      found = data.cFileName;
      break;
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return found;
}

// True means only that pnputil ran to its end; success has to be read from `exit_code`. When the
// tool cannot be started, `exit_code` keeps the caller's value.
bool run_pnputil(const std::wstring& arguments, DWORD* exit_code, const VddPackageSystem& system) {
  const std::wstring folder = system_folder(system);
  if (folder.empty()) return false;
  std::wstring command = L"\"" + folder + L"\\pnputil.exe\" " + arguments;
  STARTUPINFOW startup{sizeof(startup)};
  PROCESS_INFORMATION info{};
  // The system's driver tool from the system folder, hidden, with the
  // program's own package.
  if (!launch_process(nullptr, command, CREATE_NO_WINDOW, &startup, &info, "the driver tool", LaunchRule::OwnHelper)) {
    LOG_WARN("virtual display driver: cannot start pnputil (%lu)", GetLastError());
    return false;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  const bool ended = system.wait_process ? system.wait_process(process.get(), kPnputilWaitMs)
                                         : WaitForSingleObject(process.get(), kPnputilWaitMs) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(process.get(), 1);
    // TerminateProcess returns before the process is gone, so a wait of up to five seconds
    // follows.
    WaitForSingleObject(process.get(), 5000);
    *exit_code = 1;
    return false;
  }
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  *exit_code = code;
  return true;
}

static bool package_located_and_verified(const VddPackageSystem& system, VddPaths* paths) {
  return locate_package(system.package_folder, paths) && verify_package(*paths, system.pins);
}

int install_driver(const VddPackageSystem& system) {
  // An entry already in the store ends the install before anything is recorded, so this call gives
  // a later removal no claim on that copy.
  if (package_installed(system)) {
    LOG_INFO("virtual display driver: already in this computer's driver store");
    return kVddInstallOk;
  }
  VddPaths paths;
  if (!package_located_and_verified(system, &paths)) {
    LOG_WARN("virtual display driver: the files under idd\\ are missing or not the ones this version knows");
    return kVddInstallBadPackage;
  }
  // The dry run comes after the digest check, so it still reports bad files, and before the
  // elevation test, so it needs no administrator rights.
  if (dry_setup()) {
    LOG_INFO("virtual display driver: would be installed from %s (dry run)", wide_to_utf8(paths.folder).c_str());
    return kVddInstallOk;
  }
  if (!elevated(system)) return kVddInstallNeedsAdmin;
  std::wstring thumbprint;
  if (!trust_publisher(paths.catalog, system.pins.publisher, &thumbprint)) return kVddInstallUntrusted;
  // Written before pnputil starts, so the certificate can still be withdrawn if the process dies
  // in between. The thumbprint is empty when the publisher was trusted already; the test matters
  // because write_record with an empty value would delete the record of an earlier install.
  if (!thumbprint.empty()) write_record(system, kVddTrustedValue, thumbprint);
  // The INF that pnputil publishes is the one that was not there before; a
  // copy another program published earlier must not be taken for ours.
  const std::wstring inf_folder = windows_folder(system) + L"\\INF";
  const std::vector<std::wstring> before = published_infs(inf_folder);
  DWORD exit_code = 0;
  const bool ran = run_pnputil(L"/add-driver \"" + paths.inf + L"\" /install", &exit_code, system);
  // 3010 is the Windows code for success with a restart still needed, so it counts as installed.
  if (!ran || (exit_code != 0 && exit_code != 3010)) {
    LOG_WARN("virtual display driver: pnputil %s (exit %lu)", ran ? "failed" : "did not finish in time", exit_code);
    // Takes back only the trust that this run added; a publisher trusted before stays.
    if (!thumbprint.empty()) {
      untrust_publisher(thumbprint);
      write_record(system, kVddTrustedValue, L"");
    }
    return kVddInstallPnputil;
  }
  std::wstring published;
  // With oem3.inf listed before and oem3.inf and oem7.inf after, oem7.inf is the one taken.
  for (const std::wstring& name : published_infs(inf_folder)) {
    if (std::find(before.begin(), before.end(), name) == before.end()) {
      published = name;
      break;
    }
  }
  if (published.empty()) published = find_published_inf(inf_folder);
  // The "?" keeps a trace of the install when no name was found, since an empty value would delete
  // the record and removal would then skip the package.
  write_record(system, kVddPackageValue, published.empty() ? L"?" : published);
  LOG_INFO("virtual display driver: added to the driver store as %s",
           published.empty() ? "(name not found)" : wide_to_utf8(published).c_str());
  return kVddInstallOk;
}

int uninstall_driver(const VddPackageSystem& system) {
  const std::wstring package = read_record(system, kVddPackageValue);
  const std::wstring trusted = read_record(system, kVddTrustedValue);
  if (package.empty() && trusted.empty()) {
    LOG_INFO("virtual display driver: nothing of ours to remove");
    return kVddInstallOk;
  }
  if (dry_setup()) {
    LOG_INFO("virtual display driver: would be removed (dry run)");
    return kVddInstallOk;
  }
  if (!elevated(system)) return kVddInstallNeedsAdmin;
  int result = kVddInstallOk;
  if (!package.empty()) {
    // Only the INF this program published goes: the recorded name while that
    // file still holds the driver's text; a lookup only when no name was
    // recorded ("?"). A name that now holds something else is another
    // program's copy and stays.
    const std::wstring inf_folder = windows_folder(system) + L"\\INF";
    std::wstring target;
    if (package == L"?") {
      target = find_published_inf(inf_folder);
    } else if (is_oem_inf_name(package)) {
      std::string content;
      if (read_limited(inf_folder + L"\\" + package, &content) && holds_inf_mark(content)) target = package;
    }
    bool keep = false;
    if (!target.empty()) {
      DWORD exit_code = 0;
      const bool ran = run_pnputil(L"/delete-driver " + target + L" /uninstall /force", &exit_code, system);
      if (!ran || exit_code != 0) {
        LOG_WARN("virtual display driver: pnputil could not remove %s (exit %lu)", wide_to_utf8(target).c_str(),
                 exit_code);
        // Keeps the name on record so that a later removal can try again.
        keep = true;
        result = kVddInstallPnputil;
      } else {
        LOG_INFO("virtual display driver: %s removed from the driver store", wide_to_utf8(target).c_str());
      }
    }
    if (!keep) write_record(system, kVddPackageValue, L"");
  }
  // The certificate has its own record, so it is withdrawn also when no package name was recorded.
  if (!trusted.empty()) {
    untrust_publisher(trusted);
    write_record(system, kVddTrustedValue, L"");
  }
  return result;
}

int run_vdd_setup_item(const std::wstring& item, const VddPackageSystem& system) {
  // Any item other than "vdd" is taken as removal, so callers must pass only the two known names.
  const bool install = item == L"vdd";
  const int code = install ? install_driver(system) : uninstall_driver(system);
  if (code == kVddInstallOk) {
    LOG_INFO("setup: virtual display driver %s", install ? "ready" : "removed (or was never installed)");
    return 0;
  }
  LOG_WARN("setup: virtual display driver not %s: %s", install ? "installed" : "removed",
           install ? vdd_install_reason(code) : removal_reason(code));
  return code == kVddInstallNeedsAdmin ? 8 : 9;
}

}  // namespace kelvaron
