// Facts about the running process that several run modes need: its program
// file and whether its token is elevated; and the quoting of one argument
// for a command line. Any thread; nothing is cached.
#pragma once

#include <string>

namespace kelvaron {

// The running program file's full path; empty on failure.
std::wstring module_path();

// The process token is elevated.
bool is_elevated();

// `argument` in double quotes, written so that CommandLineToArgvW reads it
// back unchanged: quotes inside are escaped and backslashes before a quote
// (or the closing one) are doubled.
std::wstring quote_argument(const std::wstring& argument);

}  // namespace kelvaron
