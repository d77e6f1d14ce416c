// The local lister and the entry operations of LocalFs.h.
#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>

#include <algorithm>

#include "core/base/KnownFolders.h"
#include "core/base/LocalFs.h"
#include "core/base/Paths.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

// Lists drives and folders, and creates, renames and deletes single entries. The list, create,
// rename and delete calls test the path text with is_plain_drive_path first, then normalize it;
// file system calls get the long_path form, while the shell deletion gets the normalized path
// without that prefix. The empty path stands for the whole computer: list_folder answers it with
// drives and profile folders, and the three changing calls refuse it. Failures come back as plain
// false.
constexpr DWORD kVolumeLabelChars = 261;

uint64_t filetime_value(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

wchar_t fold_ascii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// The C runtime's case-insensitive order: ASCII letters folded, everything
// else by code unit.
bool name_less(const std::wstring& a, const std::wstring& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const wchar_t x = fold_ascii(a[i]);
    const wchar_t y = fold_ascii(b[i]);
    if (x != y) return x < y;
  }
  // Reached when the shorter name is a prefix of the longer: "Log" sorts before "log1". "Log" and
  // "log" compare equal, so their order is left to the stable sort.
  return a.size() < b.size();
}

bool delete_permanently() {
  // The first call initialises the static, and the language guards that against concurrent
  // callers. A later change of the environment has no effect in this process.
  static const bool on = get_env("KELVARON_DELETE_NO_RECYCLE") == "1";
  return on;
}

void list_computer(std::vector<FsEntry>* entries) {
  const DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    // Bit 0 is A:, bit 1 is B: and so on, so a mask of 0x0C lists C: and D:.
    if (!(drives & (1u << i))) continue;
    const wchar_t letter = static_cast<wchar_t>(L'A' + i);
    FsEntry e;
    e.path = std::wstring(1, letter) + L":\\";
    e.is_folder = true;
    e.is_drive = true;
    const UINT type = GetDriveTypeW(e.path.c_str());
    std::wstring label;
    // Other drive types, such as network and optical ones, are not asked for a label and show
    // their letter alone.
    if (type == DRIVE_REMOVABLE || type == DRIVE_FIXED) {
      wchar_t buffer[kVolumeLabelChars] = {};
      if (GetVolumeInformationW(e.path.c_str(), buffer, kVolumeLabelChars, nullptr, nullptr, nullptr, nullptr, 0)) {
        label = buffer;
      }
    }
    // The closing parenthesis is already part of this piece: D: labelled "Data" becomes "Data
    // (D:)", and without a label "(D:)".
    const std::wstring drive = std::wstring(1, letter) + L":)";
    e.name = label.empty() ? L"(" + drive : label + L" (" + drive;
    entries->push_back(std::move(e));
  }
  const struct {
    const KNOWNFOLDERID* id;
    const wchar_t* fallback;
  } folders[] = {{&FOLDERID_Desktop, L"Desktop"}, {&FOLDERID_Documents, L"Documents"}, {&FOLDERID_Downloads, L"Downloads"}};
  for (const auto& f : folders) {
    const std::wstring path = user_known_folder(*f.id);
    if (path.empty()) continue;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // A profile folder whose attributes cannot be read is left out. The same query supplies the
    // write time.
    if (!GetFileAttributesExW(long_path(path).c_str(), GetFileExInfoStandard, &data)) continue;
    FsEntry e;
    e.name = folder_display_name(path, f.fallback);
    e.path = path;
    e.is_folder = true;
    e.modified = filetime_to_unix_seconds(filetime_value(data.ftLastWriteTime));
    entries->push_back(std::move(e));
  }
}

}  // namespace

bool list_folder(const std::wstring& path, std::vector<FsEntry>* entries, bool* truncated) {
  if (!entries) return false;
  // Cleared before the path is checked, so a refused or failed call leaves an empty list rather
  // than the previous one.
  entries->clear();
  if (truncated) *truncated = false;
  if (!is_plain_drive_path(path)) return false;
  if (path.empty()) {
    list_computer(entries);
    return true;
  }
  const std::wstring folder = normalize_path(path);
  // After normalizing, only a drive root still ends in a backslash: "C:\" stays as it is and
  // "C:\Data" gets one. The search pattern and every entry's path are built on this.
  const std::wstring base = folder.back() == L'\\' ? folder : folder + L"\\";
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW(long_path(base + L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return false;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    // Tested before adding, so a folder of exactly 4096 entries is not marked truncated. The cut
    // comes before the sort: what is kept are the first entries the file system returned, not the
    // first by name.
    if (entries->size() >= kMaxListEntries) {
      if (truncated) *truncated = true;
      break;
    }
    FsEntry e;
    e.name = name.size() > kMaxListNameUnits ? name.substr(0, kMaxListNameUnits) : name;
    // Built from the uncut name, so the path still names the entry when the display name was
    // shortened.
    e.path = base + name;
    e.is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The size arrives as two 32-bit halves: high 1 and low 0 make 4 GiB.
    e.size = e.is_folder ? 0 : (uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
    e.modified = filetime_to_unix_seconds(filetime_value(found.ftLastWriteTime));
    e.hidden = (found.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    entries->push_back(std::move(e));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::stable_sort(entries->begin(), entries->end(), [](const FsEntry& a, const FsEntry& b) {
    if (a.is_folder != b.is_folder) return a.is_folder;
    return name_less(a.name, b.name);
  });
  return true;
}

bool create_folder(const std::wstring& path) {
  if (path.empty() || !is_plain_drive_path(path)) return false;
  const std::wstring target = long_path(normalize_path(path));
  if (CreateDirectoryW(target.c_str(), nullptr)) return true;
  // The name may be taken by a file, so an existing entry counts as success only if its attributes
  // say it is a folder.
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  const DWORD attributes = GetFileAttributesW(target.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool rename_entry(const std::wstring& path, const std::wstring& new_name) {
  if (path.empty() || !is_plain_drive_path(path)) return false;
  const std::wstring from = normalize_path(path);
  const size_t cut = from.find_last_of(L'\\');
  // Up to three characters is a drive root, which has no name to change; the shortest path
  // accepted is like "C:\a".
  if (from.size() < 4 || cut == std::wstring::npos) return false;
  if (new_name.empty() || new_name.size() > kMaxEntryNameUnits || new_name == L"." || new_name == L"..") return false;
  for (wchar_t c : new_name) {
    if (c < 0x20 || wcschr(L"\\/:*?\"<>|", c)) return false;
  }
  if (sanitize_file_name(new_name) != new_name) return false;
  const std::wstring to = from.substr(0, cut + 1) + new_name;
  // Checked again as a whole, because a valid name can still push the full path over the length
  // limit.
  if (!is_plain_drive_path(to)) return false;
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
  return MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), 0) != FALSE;
}

bool delete_entry(const std::wstring& path) {
  if (path.empty() || !is_plain_drive_path(path)) return false;
  const std::wstring target = normalize_path(path);
  if (target.size() < 4) return false;
  if (GetFileAttributesW(long_path(target).c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  // pFrom is a list of null-terminated paths ended by one more null; without it the shell would
  // read on past the path.
  std::wstring source = target;
  source.push_back(L'\0');
  source.push_back(L'\0');
  SHFILEOPSTRUCTW op{};
  op.wFunc = FO_DELETE;
  op.pFrom = source.c_str();
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  if (!delete_permanently()) op.fFlags |= FOF_ALLOWUNDO;
  // The shell can return zero although some operations were aborted, so the flag is tested as
  // well.
  return SHFileOperationW(&op) == 0 && !op.fAnyOperationsAborted;
}

std::wstring folder_display_name(const std::wstring& path, const std::wstring& fallback) {
  SHFILEINFOW info{};
  if (SHGetFileInfoW(path.c_str(), FILE_ATTRIBUTE_DIRECTORY, &info, sizeof info, SHGFI_DISPLAYNAME) && info.szDisplayName[0]) {
    return info.szDisplayName;
  }
  // Reached when the shell has no name to give: "C:\Data" yields "Data", while a path ending in a
  // backslash has an empty last part and yields the fallback.
  const size_t cut = path.find_last_of(L'\\');
  const std::wstring leaf = cut == std::wstring::npos ? path : path.substr(cut + 1);
  return leaf.empty() ? fallback : leaf;
}

}  // namespace kelvaron
