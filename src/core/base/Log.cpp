// The logger: one mutex, three outputs, rotation past 8 MiB.
#include "core/base/Log.h"
#include "core/base/LogInternal.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace kelvaron {
namespace {

struct LoggerState {
  std::mutex mutex;
  bool opened = false;        // set by the first line; a failed open is not retried
  std::wstring current_path;  // file now written, empty until the first open
  HANDLE file = nullptr;      // append-only, see open_for_append
  int lines = 0;              // lines written to a file since start
};

LoggerState& state() {
  static LoggerState* s = new LoggerState;  // never destroyed: threads may log during exit
  return *s;
}

const char* level_word(int level) {
  switch (level) {
    case kLogInfo: return "INF";
    case kLogWarning: return "WRN";
    case kLogError: return "ERR";
    default: return "???";
  }
}

const char* file_name_of(const char* path) {
  if (!path) return "";
  if (const char* b = std::strrchr(path, '\\')) return b + 1;
  if (const char* s = std::strrchr(path, '/')) return s + 1;
  return path;
}

long long file_size(HANDLE file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return 0;
  return size.QuadPart;
}

// Other processes of the same family may append to the same file. The C
// runtime's append mode seeks to the end and then writes, so two processes
// writing at once overwrote each other's lines. Append-only access (no
// FILE_WRITE_DATA) makes Windows put each write at the end as it is then;
// Wine finds the end and writes in two steps, so every append also holds an
// exclusive lock on one byte far past any log's end, which orders the writers
// without ever covering bytes a reader of the log reads. (Read access is what
// lets the handle take that lock.)
HANDLE open_for_append(const std::wstring& path) {
  const HANDLE file =
      CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

constexpr DWORD kAppendLockOffsetHigh = 0x40000000;  // the byte at 2^62

// Under the mutex. Appends one line; without the lock (it cannot fail on a
// handle of ours, but a line matters more than its order) it still writes.
void append_line(HANDLE file, const char* text) {
  OVERLAPPED at{};
  at.OffsetHigh = kAppendLockOffsetHigh;
  const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != FALSE;
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  if (locked) UnlockFileEx(file, 0, 1, 0, &at);
}

// Under the mutex.
void close_file(LoggerState& s) {
  if (s.file) CloseHandle(s.file);
  s.file = nullptr;
}

bool file_exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Under the mutex.
void rotate(LoggerState& s) {
  close_file(s);
  const std::wstring folder = log_root_dir() + L"\\logs";
  const std::wstring stem = log_stem();
  s.current_path.clear();
  for (int n = 1; n <= kLogMaxRotated; ++n) {
    wchar_t path[MAX_PATH];
    swprintf(path, MAX_PATH, L"%ls\\%ls.%d.log", folder.c_str(), stem.c_str(), n);
    path[MAX_PATH - 1] = L'\0';
    if (!file_exists(path)) {
      s.current_path = path;
      break;
    }
  }
  if (s.current_path.empty()) s.current_path = log_file_path();
  s.file = open_for_append(s.current_path);
}

// Under the mutex: the first line of the process.
void open_first(LoggerState& s) {
  s.opened = true;
  const std::wstring root = log_root_dir();
  if (root == L".") return;
  const std::wstring folder = root + L"\\logs";
  CreateDirectoryW(root.c_str(), nullptr);
  CreateDirectoryW(folder.c_str(), nullptr);
  detail::prune_old_logs(folder);
  s.current_path = log_file_path();
  s.file = open_for_append(s.current_path);
  if (s.file && file_size(s.file) > kLogRotateBytes) rotate(s);
}

}  // namespace

void log_message(int level, const char* source, int line, const char* format, ...) {
  char message[kLogMessageBytes];
  va_list args;
  va_start(args, format);
  log_format(message, format, args);
  va_end(args);

  char tagged[1200];
  snprintf(tagged, sizeof tagged, "[Kelvaron][%s] %s:%d %s\n", level_word(level), file_name_of(source), line,
           message);
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[1280];
  snprintf(text, sizeof text, "%02u:%02u:%02u.%03u %s", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, tagged);

  LoggerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  OutputDebugStringA(text);
  fputs(text, stderr);
  fflush(stderr);
  if (!s.opened) open_first(s);
  if (s.file) {
    append_line(s.file, text);  // one write, nothing buffered: the line is in the file at once
    ++s.lines;
    if (s.lines % kLogRotateCheckLines == 0 && file_size(s.file) > kLogRotateBytes) rotate(s);
  }
}

std::wstring current_log_path() {
  LoggerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.current_path.empty() ? log_file_path() : s.current_path;
}

void log_reset_for_tests() {
  LoggerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  close_file(s);
  s.opened = false;
  s.current_path.clear();
  s.lines = 0;
}

}  // namespace kelvaron
