// Sends the process's log lines to a fresh LOCALAPPDATA for the lifetime of
// the object, so a test can read what was logged.
#pragma once

#include <string>

#include "core/Log.h"
#include "support/TestSupport.h"

namespace kvtest {

class LogCapture {
 public:
  LogCapture() { kelvaron::log_reset_for_tests(); }
  ~LogCapture() { kelvaron::log_reset_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since the capture began.
  std::string text() const { return read_file(kelvaron::current_log_path()); }
  // How often `needle` occurs in the log.
  size_t count(const std::string& needle) const {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
    return n;
  }
  const std::wstring& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  EnvOverride env_{L"LOCALAPPDATA", dir_.path()};
};

}  // namespace kvtest
