// Starting a Linux program (xdotool, ImageMagick's import, a shell) from a
// test program under Wine. The caller learns of its end through a file the
// command makes: Wine gives a Linux program no Windows process to wait on.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

namespace kvtest {

// Starts `command_line`, a Linux program's path first; false when Wine could
// not (a refusal under load is tried twice more). Wine's CreateProcess fills
// the process information of a Linux program with whatever its stack held,
// and closing that closes handles of this program (its standard output among
// them), so the information is dropped untouched.
inline bool start_linux_program(std::wstring command_line) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return true;
    fprintf(stderr, "CreateProcess failed (%lu): %ls\n", GetLastError(), command_line.c_str());
    Sleep(200);
  }
  return false;
}

// A path under /tmp for the file a Linux command makes when it is done, of
// this call alone. Wine numbers processes per prefix, so test programs in two
// prefixes often have one process id: a number drawn once per program tells
// them apart, a counter the calls of one program.
inline std::wstring unix_marker_path(const wchar_t* what) {
  static const unsigned long long program = [] {
    std::random_device random;
    return (static_cast<unsigned long long>(random()) << 32) | random();
  }();
  static std::atomic<unsigned> counter{0};
  return L"/tmp/kv-" + std::wstring(what) + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(program) + L"-" + std::to_wstring(++counter);
}

}  // namespace kvtest
