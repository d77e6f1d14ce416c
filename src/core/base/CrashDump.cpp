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
#include <map>
#include <vector>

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

namespace {

// The family of a dump: its name without the "-YYYYMMDD-HHMMSS.dmp" that
// write_dump appends to the base name; other names form one family of their own.
std::wstring dump_family(const std::wstring& name) {
  constexpr size_t kStampChars = 20;  // "-YYYYMMDD-HHMMSS.dmp"
  if (name.size() <= kStampChars) return {};
  const size_t at = name.size() - kStampChars;
  for (size_t i = 0; i < kStampChars; ++i) {
    const wchar_t c = name[at + i];
    const bool ok = (i == 0 || i == 9) ? c == L'-' : i >= 16 ? c == L".dmp"[i - 16] : (c >= L'0' && c <= L'9');
    if (!ok) return {};
  }
  return name.substr(0, at);
}

}  // namespace

void prune_dumps() {
  // Every process family (interface, service, probe) writes into this one
  // folder; each keeps its own newest kMaxDumps, so a run of crashing probes
  // can never push out the interface's newest dump.
  struct Dump {
    std::wstring name;
    uint64_t written;
  };
  const std::wstring folder = log_root_dir() + L"\\dumps";
  std::map<std::wstring, std::vector<Dump>> families;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*.dmp").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const uint64_t written = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
    families[dump_family(data.cFileName)].push_back(Dump{data.cFileName, written});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  for (auto& [family, dumps] : families) {
    if (dumps.size() <= kMaxDumps) continue;
    // Newest first; equal times by name, the higher (later stamp) first.
    std::sort(dumps.begin(), dumps.end(), [](const Dump& a, const Dump& b) {
      return a.written != b.written ? a.written > b.written : a.name > b.name;
    });
    for (size_t i = kMaxDumps; i < dumps.size(); ++i) DeleteFileW((folder + L"\\" + dumps[i].name).c_str());
  }
}

void install_crash_handlers() {
  SetUnhandledExceptionFilter(crash_filter);
  std::set_terminate(terminate_hook);
  prune_dumps();
}

}  // namespace kelvaron
