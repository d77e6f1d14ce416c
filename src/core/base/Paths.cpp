#include "core/base/Paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "core/base/KnownFolders.h"
#include "core/base/LocalFs.h"
#include "core/base/UniqueHandle.h"

namespace kelvaron {
namespace {

constexpr DWORD kFinalPathFirstChars = 1024;
constexpr DWORD kFinalPathMaxChars = 32768;
constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
constexpr wchar_t kLongUncPrefix[] = L"\\\\?\\UNC\\";
constexpr wchar_t kDevicePrefix[] = L"\\\\.\\";

bool starts_with(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Control, invisible and direction-changing units, and the characters that a
// Windows file name cannot hold.
bool is_unsafe_unit(wchar_t c) {
  if (c < 32) return true;
  if (c >= 127 && c <= 159) return true;
  switch (c) {
    case L'<': case L'>': case L':': case L'"': case L'|': case L'?': case L'*': case L'/': case L'\\':
    case 0x061C: case 0x200B: case 0x200E: case 0x200F: case 0xFEFF:
      return true;
    default:
      break;
  }
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F && c != 0x2065) return true;
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  return false;
}

void cut_to_limit(std::wstring& name) {
  if (name.size() <= kMaxSafeNameUnits) return;
  name.resize(kMaxSafeNameUnits);
  if (is_high_surrogate(name.back())) name.pop_back();
}

void trim_dots_and_blanks(std::wstring& name) {
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
}

std::wstring lower_path(const std::wstring& path) {
  std::wstring out = path;
  if (!out.empty()) CharLowerBuffW(out.data(), static_cast<DWORD>(out.size()));
  return out;
}

// The absolute form the system itself would open: "." and ".." segments
// resolved, trailing dots and blanks of segments dropped, normalised. A text
// the system cannot make absolute stays as normalize_path gives it.
std::wstring canonical_path(const std::wstring& path) {
  const std::wstring normal = normalize_path(path);
  if (normal.empty()) return normal;
  const DWORD need = GetFullPathNameW(normal.c_str(), 0, nullptr, nullptr);
  if (need == 0) return normal;
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(normal.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return normal;
  full.resize(got);
  return normalize_path(full);
}

bool try_final_path(const std::wstring& path, std::wstring* out) {
  const std::wstring normal = normalize_path(path);
  std::wstring open_form;
  if (starts_with(normal, kLongPrefix) || starts_with(normal, kDevicePrefix)) {
    open_form = normal;
  } else if (starts_with(normal, L"\\\\")) {
    open_form = kLongUncPrefix + normal.substr(2);
  } else {
    open_form = kLongPrefix + normal;
  }
  const UniqueHandle file(CreateFileW(open_form.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return false;
  std::wstring name(kFinalPathFirstChars, L'\0');
  DWORD got = GetFinalPathNameByHandleW(file.get(), name.data(), static_cast<DWORD>(name.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (got >= name.size() && got < kFinalPathMaxChars) {
    name.assign(got, L'\0');
    got = GetFinalPathNameByHandleW(file.get(), name.data(), static_cast<DWORD>(name.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (got == 0 || got >= name.size()) return false;
  name.resize(got);
  if (starts_with(name, kLongUncPrefix)) {
    name = L"\\\\" + name.substr(wcslen(kLongUncPrefix));
  } else if (starts_with(name, kLongPrefix)) {
    name.erase(0, wcslen(kLongPrefix));
  }
  *out = name;
  return true;
}

std::wstring join_path(const std::wstring& folder, const std::wstring& rest) {
  if (rest.empty()) return folder;
  if (!folder.empty() && folder.back() == L'\\') return folder + rest;
  return folder + L"\\" + rest;
}

// The final form of a path that may not exist yet: the deepest existing
// ancestor is resolved and the missing components are appended to it, so a
// file about to be created behind a link or a short name is judged by where it
// would really land.
std::wstring resolved_path(const std::wstring& path) {
  const std::wstring full = canonical_path(path);
  std::wstring head = full;
  std::wstring tail;
  for (;;) {
    std::wstring final_head;
    if (try_final_path(head, &final_head)) return join_path(final_head, tail);
    const size_t cut = head.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut + 1 >= head.size()) return full;
    std::wstring parent = head.substr(0, cut);
    if (parent.size() == 2 && parent[1] == L':') parent.push_back(L'\\');
    if (parent.size() < 3) return full;
    tail = tail.empty() ? head.substr(cut + 1) : head.substr(cut + 1) + L"\\" + tail;
    head = parent;
  }
}

bool is_drive_form(const std::wstring& path) {
  return path.size() >= 2 && path[1] == L':' &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

// "\\.\C:\x" and "\\?\C:\x" name "C:\x", "\\.\UNC\s\sh" and
// "\\?\UNC\s\sh" the share "\\s\sh". Only "\\server\share" is UNC: any
// other path starting with two backslashes is a device path, left as it is.
std::wstring drive_or_share_form(const std::wstring& path) {
  if (!starts_with(path, kLongPrefix) && !starts_with(path, kDevicePrefix)) return path;
  const std::wstring rest = path.substr(4);
  if (is_drive_form(rest) && (rest.size() == 2 || rest[2] == L'\\')) return rest.size() == 2 ? rest + L"\\" : rest;
  if (rest.size() >= 4 && CompareStringOrdinal(rest.c_str(), 4, L"UNC\\", 4, TRUE) == CSTR_EQUAL) {
    return L"\\\\" + rest.substr(4);
  }
  return path;
}

// The final form of the deepest part of `path` that exists, with the names
// below it in `tail`; empty when no part of it can be opened.
std::wstring deepest_final_path(const std::wstring& path, std::wstring* tail) {
  std::wstring head = path;
  tail->clear();
  for (;;) {
    std::wstring final_head;
    if (try_final_path(head, &final_head)) return final_head;
    const size_t cut = head.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut < 3 || cut + 1 >= head.size()) return {};
    *tail = tail->empty() ? head.substr(cut + 1) : head.substr(cut + 1) + L"\\" + *tail;
    head = head.substr(0, cut);
  }
}

// The serial number of the volume that holds `path`; 0 when it cannot be opened.
uint32_t volume_serial(const std::wstring& path) {
  std::wstring open_form = path;
  if (is_drive_form(path)) {
    open_form = kLongPrefix + path;
  } else if (starts_with(path, L"\\\\") && !starts_with(path, kLongPrefix) && !starts_with(path, kDevicePrefix)) {
    open_form = kLongUncPrefix + path.substr(2);
  }
  const UniqueHandle file(CreateFileW(open_form.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return 0;
  DWORD serial = 0;
  if (!GetVolumeInformationByHandleW(file.get(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return 0;
  return serial;
}

std::vector<std::wstring> startup_folders() {
  std::vector<std::wstring> folders;
  for (const KNOWNFOLDERID* id : {&FOLDERID_Startup, &FOLDERID_CommonStartup}) {
    // Named also while it is missing: a folder renamed or made to its name
    // would become it.
    std::wstring folder = user_known_folder(*id, KF_FLAG_DONT_VERIFY);
    if (!folder.empty()) folders.push_back(std::move(folder));
  }
  return folders;
}

}  // namespace

bool is_reserved_device_name(const std::wstring& name) {
  std::wstring stem = name.substr(0, name.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  if (stem.empty()) return false;
  // Upper-casing with the full Unicode table can only make more names match,
  // which costs a harmless "_".
  CharUpperBuffW(stem.data(), static_cast<DWORD>(stem.size()));
  static const wchar_t* const kNames[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CLOCK$", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* reserved : kNames) {
    if (stem == reserved) return true;
  }
  if (stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0)) {
    const wchar_t last = stem[3];
    return (last >= L'0' && last <= L'9') || last == 0x00B9 || last == 0x00B2 || last == 0x00B3;
  }
  return false;
}

std::wstring sanitize_file_name(const std::wstring& name) {
  std::wstring out = name;
  for (wchar_t& c : out) {
    if (is_unsafe_unit(c)) c = L'_';
  }
  cut_to_limit(out);
  trim_dots_and_blanks(out);
  if (out.empty()) return L"_";
  if (is_reserved_device_name(out)) {
    out.insert(out.begin(), L'_');
    cut_to_limit(out);
    trim_dots_and_blanks(out);
  }
  return out;
}

std::wstring path_file_name(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

std::vector<std::wstring> split_relative_path(const std::wstring& relative) {
  std::vector<std::wstring> names;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = relative.size();
    if (end > start) names.push_back(sanitize_file_name(relative.substr(start, end - start)));
    start = end + 1;
  }
  if (names.size() > kMaxRelativeComponents) {
    names.erase(names.begin() + 1, names.end() - static_cast<std::ptrdiff_t>(kMaxRelativeComponents - 1));
  }
  return names;
}

std::wstring first_path_component(const std::wstring& relative) {
  const std::vector<std::wstring> names = split_relative_path(relative);
  return names.empty() ? std::wstring(L"_") : names.front();
}

std::wstring final_path(const std::wstring& path) {
  std::wstring out;
  return try_final_path(path, &out) ? out : path;
}

bool path_is_within(const std::wstring& path, const std::wstring& folder) {
  if (path.empty() || folder.empty()) return false;
  const std::wstring p = lower_path(canonical_path(path));
  std::wstring f = lower_path(canonical_path(folder));
  if (p == f) return true;
  if (f.back() != L'\\') f.push_back(L'\\');
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0;
}

bool refuse_startup_folder(const std::wstring& path) {
  if (path.empty()) return false;
  const std::wstring plain = drive_or_share_form(normalize_path(path));
  std::wstring judged = plain;
  if (starts_with(plain, L"\\\\")) {
    // A share or a device path: judged by the drive-letter form of where it
    // really lands. One that cannot be brought to such a form (an admin share
    // such as \\localhost\C$, a volume named by its device) is refused when
    // it lands on the volume of a Startup folder, or when that cannot be told.
    std::wstring tail;
    const std::wstring landing = deepest_final_path(plain, &tail);
    if (landing.empty()) return true;
    judged = join_path(landing, tail);
    if (!is_drive_form(judged)) {
      const uint32_t volume = volume_serial(landing);
      if (volume == 0) return true;
      for (const std::wstring& folder : startup_folders()) {
        if (volume_serial(folder) == volume) return true;
      }
      return false;
    }
  }
  const std::wstring final_form = resolved_path(judged);
  for (const std::wstring& folder : startup_folders()) {
    if (path_is_within(judged, folder) || path_is_within(final_form, folder) ||
        path_is_within(final_form, resolved_path(folder))) {
      return true;
    }
  }
  return false;
}

bool holds_startup_folder(const std::wstring& path) {
  if (path.empty()) return false;
  const std::wstring plain = drive_or_share_form(normalize_path(path));
  const std::wstring final_form = resolved_path(plain);
  for (const std::wstring& folder : startup_folders()) {
    const std::wstring folder_final = resolved_path(folder);
    if (path_is_within(folder, plain) || path_is_within(folder_final, plain) || path_is_within(folder, final_form) ||
        path_is_within(folder_final, final_form)) {
      return true;
    }
  }
  return false;
}

void PathGrants::add(int32_t session, const std::wstring& item_path, const std::wstring& folder,
                     int32_t permission_bits) {
  if (session == 0) return;
  Entry entry{session, permission_bits, sanitize_file_name(path_file_name(normalize_path(item_path))),
              lower_path(normalize_path(folder))};
  if (entries_.size() >= kMaxPathGrants) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

bool PathGrants::allows(int32_t session, const std::wstring& folder, const std::wstring& item_name,
                        int32_t* permission_bits) const {
  if (session == 0) return false;
  const std::wstring wanted = lower_path(normalize_path(folder));
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->session != session || it->folder != wanted) continue;
    if (CompareStringOrdinal(it->item_name.c_str(), static_cast<int>(it->item_name.size()), item_name.c_str(),
                             static_cast<int>(item_name.size()), TRUE) != CSTR_EQUAL) {
      continue;
    }
    if (permission_bits) *permission_bits = it->permission_bits;
    return true;
  }
  return false;
}

}  // namespace kelvaron
