// Crash line and minidump for unhandled exceptions and std::terminate.
//
// The crashing thread may hold the logger mutex, so nothing here takes a lock
// or allocates more than it must; every failure is ignored and the process
// still ends.
#include "core/base/Log.h"
#include "core/base/LogInternal.h"

#include <dbghelp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kelvaron {
namespace {

void write_crash_line(const char* cause, unsigned long code) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char line[384];
  snprintf(line, sizeof line, "%02u:%02u:%02u.%03u [Kelvaron][ERR] crash: %s code=0x%08lx tid=%lu\n", t.wHour,
           t.wMinute, t.wSecond, t.wMilliseconds, cause ? cause : "?", code, GetCurrentThreadId());
  OutputDebugStringA(line);
  HANDLE file = CreateFileW(log_file_path().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(strlen(line)), &written, nullptr);
  CloseHandle(file);
}

void write_dump(EXCEPTION_POINTERS* pointers) {
  const std::wstring root = log_root_dir();
  const std::wstring folder = root + L"\\dumps";
  CreateDirectoryW(root.c_str(), nullptr);
  CreateDirectoryW(folder.c_str(), nullptr);
  SYSTEMTIME t;
  GetLocalTime(&t);
  wchar_t path[MAX_PATH];
  swprintf(path, MAX_PATH, L"%ls\\%ls-%04u%02u%02u-%02u%02u%02u.dmp", folder.c_str(), log_base_name.c_str(), t.wYear,
           t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  path[MAX_PATH - 1] = L'\0';
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  MINIDUMP_EXCEPTION_INFORMATION info{};
  info.ThreadId = GetCurrentThreadId();
  info.ExceptionPointers = pointers;
  info.ClientPointers = FALSE;
  MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                    static_cast<MINIDUMP_TYPE>(MiniDumpWithThreadInfo | MiniDumpWithDataSegs),
                    pointers ? &info : nullptr, nullptr, nullptr);
  CloseHandle(file);
}

}  // namespace

LONG WINAPI crash_filter(EXCEPTION_POINTERS* pointers) {
  unsigned long code = 0;
  if (pointers && pointers->ExceptionRecord) code = pointers->ExceptionRecord->ExceptionCode;
  write_crash_line("seh", code);
  write_dump(pointers);
  return EXCEPTION_EXECUTE_HANDLER;
}

void terminate_hook() {
  write_crash_line("std::terminate", 0);
  write_dump(nullptr);
  std::abort();
}

void prune_dumps() {
  const std::wstring folder = log_root_dir() + L"\\dumps";
  std::vector<std::wstring> names = detail::list_files(folder, L"*.dmp");
  if (names.size() <= kMaxDumps) return;
  std::sort(names.begin(), names.end());  // by UTF-16 code units, case-sensitive
  for (size_t i = 0; i + kMaxDumps < names.size(); ++i) DeleteFileW((folder + L"\\" + names[i]).c_str());
}

void install_crash_handlers() {
  SetUnhandledExceptionFilter(crash_filter);
  std::set_terminate(terminate_hook);
  prune_dumps();
}

}  // namespace kelvaron
