// The process-wide logger and the crash hooks.
//
// Every line goes to the debugger output, standard error and the log file
// %LOCALAPPDATA%\Kelvaron\logs\<stem>.log. Any thread may log; each line is
// written whole under one mutex and flushed at once.
#pragma once

#include <cstdarg>
#include <string>

#include <windows.h>

namespace kelvaron {

// Base of this process's log and dump file names. Set by the entry of each run
// mode before the first line is logged; "Kelvaron" until then.
extern std::wstring log_base_name;

constexpr int kLogInfo = 0;
constexpr int kLogWarning = 1;
constexpr int kLogError = 2;

constexpr size_t kLogMessageBytes = 1024;           // message buffer, terminator included
constexpr long long kLogRotateBytes = 8LL << 20;    // a file above this size is rotated
constexpr int kLogRotateCheckLines = 256;           // size is checked every this many lines
constexpr int kLogMaxRotated = 99;
constexpr int kLogKeepDays = 7;
constexpr size_t kMaxDumps = 10;

void log_message(int level, const char* source, int line, const char* format, ...)
    __attribute__((format(gnu_printf, 4, 5)));

// Formats one message into `buffer` (kLogMessageBytes), cutting it at 1023
// bytes. Wide-text arguments (%ls, %lc) are written as UTF-8.
void log_format(char* buffer, const char* format, va_list args);

// Paths, computed at each call.
std::wstring log_root_dir();     // %LOCALAPPDATA%\Kelvaron, or "." without a usable LOCALAPPDATA
std::wstring log_stem();         // base name, with "-YYYY-MM-DD" for the daily families
std::wstring log_file_path();    // <root>\logs\<stem>.log
std::wstring current_log_path(); // the file in use, or log_file_path() before one is open
std::wstring latest_log_file();  // newest file of this process's family, or empty

bool is_daily_log_base(const std::wstring& base);

// Crash handling: the unhandled-exception filter and the terminate handler.
LONG WINAPI crash_filter(EXCEPTION_POINTERS* pointers);
[[noreturn]] void terminate_hook();
void prune_dumps();

// Installs crash_filter and terminate_hook, then prunes old dumps: what every
// run mode does right after setting log_base_name.
void install_crash_handlers();

// Forgets that a line was logged and closes the log file, so that the next line
// opens, prunes and rotates again as the first line of a process would.
void log_reset_for_tests();

}  // namespace kelvaron

#define LOG_INFO(...) ::kelvaron::log_message(::kelvaron::kLogInfo, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...) ::kelvaron::log_message(::kelvaron::kLogWarning, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) ::kelvaron::log_message(::kelvaron::kLogError, __FILE__, __LINE__, __VA_ARGS__)
