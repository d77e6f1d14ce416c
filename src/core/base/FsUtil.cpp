/*
 * Reads and replaces whole files in bounded chunks, sets damaged ones aside and lists folders.
 * Reading tells a missing file from a failed read, so a caller can treat the two differently.
 * Replacement writes a temporary file, flushes it, closes it and only then renames it; that order
 * is what keeps a partly written file from taking the target's name.
 */
#include "core/base/FsUtil.h"

#include <windows.h>

#include "core/base/Log.h"
#include "core/base/UniqueHandle.h"

namespace kelvaron {

namespace {

// ReadFile and WriteFile move at most a DWORD at once; 1 MiB chunks keep each
// call short.
constexpr DWORD kIoChunk = 1u << 20;

}  // namespace

int read_file(const std::wstring& path, std::string* out) {
  if (out == nullptr) return kReadFailed;
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    // Taken at once, before another call can overwrite the thread's last error.
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return kReadMissing;
    LOG_WARN("read failed %lu: %ls", error, path.c_str());
    return kReadFailed;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > kReadFileMaxBytes) return kReadFailed;

  // The size is fixed here: bytes appended later are not read. After a failure below, `out` keeps
  // this size with partial content.
  out->resize(static_cast<size_t>(size.QuadPart));
  size_t done = 0;
  while (done < out->size()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out->size() - done, kIoChunk));
    DWORD got = 0;
    // Zero bytes before the expected end means the file shrank; failing avoids returning a tail of
    // zeros as data.
    if (!ReadFile(file.get(), out->data() + done, want, &got, nullptr) || got == 0) {
      LOG_WARN("read short %lu: %ls", GetLastError(), path.c_str());
      return kReadFailed;
    }
    done += got;
  }
  return kReadOk;
}

bool atomic_replace(const std::wstring& path, std::string_view bytes) {
  // The temporary file sits in the target's folder, so the move stays on one volume and is a
  // rename, not a copy.
  const std::wstring temp = path + L".tmp";
  UniqueHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
  if (!file) {
    LOG_WARN("cannot create %ls (%lu)", temp.c_str(), GetLastError());
    return false;
  }
  size_t done = 0;
  // A call may write less than asked, so progress follows `wrote`; 2.5 MiB takes at least three
  // calls. Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, kIoChunk));
    DWORD wrote = 0;
    if (!WriteFile(file.get(), bytes.data() + done, want, &wrote, nullptr) || wrote == 0) {
      // The handle was opened without sharing, so it must be closed before the file can be
      // deleted.
      file.reset();
      DeleteFileW(temp.c_str());
      return false;
    }
    done += wrote;
  }
  // Flushed before the rename, so the new name does not reach the disk ahead of the data.
  if (!FlushFileBuffers(file.get())) {
    file.reset();
    DeleteFileW(temp.c_str());
    return false;
  }
  file.reset();
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    LOG_WARN("atomic replace failed %lu: %ls", GetLastError(), path.c_str());
    DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

bool copy_aside_as_bad(const std::wstring& path, unsigned long* error) {
  const std::wstring bad = path + L".bad";
  // FALSE lets the copy overwrite an existing ".bad" file.
  if (CopyFileW(path.c_str(), bad.c_str(), FALSE)) return true;
  if (error != nullptr) *error = GetLastError();
  return false;
}

bool move_aside_as_bad(const std::wstring& path, unsigned long* error) {
  const std::wstring bad = path + L".bad";
  if (MoveFileExW(path.c_str(), bad.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  if (error != nullptr) *error = GetLastError();
  return false;
}

std::vector<std::wstring> list_files(const std::wstring& folder, const std::wstring& pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\" + pattern).c_str(), &data);
  // A missing folder and a pattern without matches both give an empty list.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

}  // namespace kelvaron
