/*
 * Tests local paths by their text and by what the disk holds. normalize_path gives the common form
 * the checks start from, and long_path the form passed to the system calls. Links are found in two
 * ways: by the reparse attribute of an entry, and by comparing where the system resolves it with
 * where its resolved parent and its own name would put it. The disk checks describe only the
 * moment of the call.
 */
#include "core/base/LocalFs.h"

#include <windows.h>
#include <knownfolders.h>

#include <algorithm>
#include <cwctype>

#include "core/base/KnownFolders.h"
#include "core/base/Paths.h"
#include "core/base/UniqueHandle.h"

namespace kelvaron {
namespace {

constexpr wchar_t kLongPrefix[] = L"\\\\?\\";

// Cloud files placeholders carry IO_REPARSE_TAG_CLOUD or one of its 16
// variants (0x9000001A, 0x9000101A ... 0x9000F01A).
bool is_cloud_tag(DWORD tag) { return (tag & 0xFFFF0FFFu) == 0x9000001Au; }

// An ordinal comparison, so the result does not depend on the user's locale.
bool equal_ignoring_case(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The path as the system resolves it (links followed, short names expanded);
// empty when it cannot be opened.
std::wstring resolved(const std::wstring& path) {
  // Access 0 asks for no right to the contents, which is enough to query the name. Folders open
  // only with FILE_FLAG_BACKUP_SEMANTICS.
  const UniqueHandle file(CreateFileW(long_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return {};
  std::wstring name(1024, L'\0');
  DWORD got = GetFinalPathNameByHandleW(file.get(), name.data(), static_cast<DWORD>(name.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // For a buffer that is too small the call returns the size it needs, so a return of 1500 leads
  // to a second try with 1501 characters. The upper bound limits that allocation.
  if (got >= name.size() && got < 40000) {
    name.assign(got + 1, L'\0');
    got = GetFinalPathNameByHandleW(file.get(), name.data(), static_cast<DWORD>(name.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (got == 0 || got >= name.size()) return {};
  name.resize(got);
  if (name.rfind(kLongPrefix, 0) == 0) name.erase(0, 4);
  return name;
}

std::wstring join(const std::wstring& folder, const std::wstring& name) {
  if (!folder.empty() && folder.back() == L'\\') return folder + name;
  return folder + L"\\" + name;
}

// The user's own profile folders: where the system itself may have placed
// them behind a link (Wine links them to the Linux home), they count as plain.
std::vector<std::wstring> profile_folders() {
  std::vector<std::wstring> out;
  for (const KNOWNFOLDERID* id : {&FOLDERID_Desktop, &FOLDERID_Documents, &FOLDERID_Downloads, &FOLDERID_Pictures,
                                  &FOLDERID_Music, &FOLDERID_Videos}) {
    // As LocalSystem the two lookups can give different folders; when they agree, the duplicate
    // does no harm because the list is only searched.
    for (bool of_session_user : {true, false}) {
      const std::wstring folder = normalize_path(known_folder_for(*id, of_session_user));
      if (!folder.empty()) out.push_back(folder);
    }
  }
  return out;
}

}  // namespace

// C:/a/b// becomes C:\a\b. A root keeps its backslash, and a bare C: gains one, since without it
// the text means the current folder of that drive. Doubled separators inside the path stay.
std::wstring normalize_path(const std::wstring& path) {
  std::wstring out = path;
  std::replace(out.begin(), out.end(), L'/', L'\\');
  while (out.size() > 3 && out.back() == L'\\') out.pop_back();
  if (out.size() == 2 && out[1] == L':') out.push_back(L'\\');
  return out;
}

std::wstring long_path(const std::wstring& path) {
  // This test must come first, because the prefix itself begins with the two backslashes of a
  // network path.
  if (path.rfind(kLongPrefix, 0) == 0) return path;
  // \\server\share\x becomes \\?\UNC\server\share\x.
  if (path.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + path.substr(2);
  return kLongPrefix + path;
}

bool is_plain_drive_path(const std::wstring& path) {
  // Empty text passes, so a caller that needs an actual path has to test for that itself.
  if (path.empty()) return true;
  if (path.size() > kMaxPeerPathUnits) return false;
  const std::wstring p = normalize_path(path);
  if (p.size() < 3 || !iswalpha(p[0]) || p[1] != L':' || p[2] != L'\\') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    const wchar_t c = p[i];
    if (c < 0x20) return false;
    switch (c) {
      case L'"': case L'*': case L'<': case L'>': case L'?': case L'|':
        return false;
      case L':':
        // Only the drive's colon is allowed; a later one, as in C:\a.txt:b, would name an
        // alternate data stream.
        if (i != 1) return false;
        break;
      default:
        break;
    }
  }
  size_t start = 3;
  while (start <= p.size()) {
    size_t end = p.find(L'\\', start);
    if (end == std::wstring::npos) end = p.size();
    const std::wstring part = p.substr(start, end - start);
    if (!part.empty()) {
      // The system drops a trailing dot or blank and opens the device behind a
      // device name: either would make the path name something else.
      if (part == L"." || part == L".." || part.back() == L'.' || part.back() == L' ') return false;
      if (is_reserved_device_name(part)) return false;
    }
    start = end + 1;
  }
  return true;
}

// Walks down from the root one component at a time, keeping in parent the resolved place of the
// part already passed.
bool path_crosses_link(const std::wstring& path) {
  const std::wstring p = normalize_path(path);
  if (p.size() <= 3) return false;
  const std::vector<std::wstring> profile = profile_folders();
  // Starting from the resolved root keeps a substituted drive from looking like a link: if X:
  // stands for C:\data, X:\a is expected at C:\data\a.
  std::wstring parent = resolved(p.substr(0, 3));
  if (parent.empty()) parent = p.substr(0, 3);
  size_t start = 3;
  while (start < p.size()) {
    size_t end = p.find(L'\\', start);
    if (end == std::wstring::npos) end = p.size();
    if (end > start) {
      const std::wstring prefix = p.substr(0, end);
      WIN32_FIND_DATAW found{};
      HANDLE search = FindFirstFileW(long_path(prefix).c_str(), &found);
      // An entry that cannot be found ends the walk, so for a path not yet created only the
      // existing part is judged.
      if (search == INVALID_HANDLE_VALUE) break;
      FindClose(search);
      // cFileName is the long name on disk, so a short name in the path does not count as a link.
      const std::wstring expected = join(parent, found.cFileName);
      const std::wstring actual = resolved(prefix);
      const bool own_profile = std::any_of(profile.begin(), profile.end(),
                                           [&](const std::wstring& f) { return equal_ignoring_case(f, prefix); });
      if (!own_profile) {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !is_cloud_tag(found.dwReserved0)) return true;
        // A link the attributes do not show (a file link on some systems)
        // still resolves somewhere else than its parent.
        if (!actual.empty() && !equal_ignoring_case(actual, expected)) return true;
      }
      // Going on from the actual place means that a profile folder placed behind a link does not
      // make everything below it differ as well.
      parent = actual.empty() ? expected : actual;
    }
    start = end + 1;
  }
  return false;
}

// Judges the last component only. Links higher up cancel out, because both the parent and the
// entry are resolved before they are compared; profile folders get no exception here.
bool entry_is_link(const std::wstring& path) {
  const std::wstring p = normalize_path(path);
  const size_t cut = p.find_last_of(L'\\');
  if (p.size() <= 3 || cut == std::wstring::npos) return false;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(long_path(p).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !is_cloud_tag(found.dwReserved0)) return true;
  std::wstring parent = p.substr(0, cut);
  // Cutting C:\a at its last backslash leaves C:, which needs the backslash back to mean the root.
  if (parent.size() == 2) parent.push_back(L'\\');
  const std::wstring parent_final = resolved(parent);
  const std::wstring actual = resolved(p);
  return !parent_final.empty() && !actual.empty() && !equal_ignoring_case(actual, join(parent_final, found.cFileName));
}

// A FILETIME counts 100-nanosecond steps from 1601, and 11644473600 seconds lie between that and
// 1970. So 116444736010000000 gives 1; fractions of a second are dropped, and 0 stays 0 instead of
// becoming a date in 1601.
int64_t filetime_to_unix_seconds(uint64_t filetime) {
  if (filetime == 0) return 0;
  return static_cast<int64_t>(filetime / 10000000ull) - 11644473600ll;
}

}  // namespace kelvaron
