#include "support/LogCapture.h"

#include "core/base/Log.h"

namespace kvtest {

// The logger places its files under %LOCALAPPDATA%; resetting it makes the
// next line open a file there as the first line of a process would.
LogCapture::LogCapture() : env_(L"LOCALAPPDATA", dir_.path()) { kelvaron::log_reset_for_tests(); }

LogCapture::~LogCapture() { kelvaron::log_reset_for_tests(); }

std::string LogCapture::text() const { return read_file(kelvaron::current_log_path()); }

size_t LogCapture::count(const std::string& needle) const {
  const std::string all = text();
  size_t n = 0;
  for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
  return n;
}

bool LogCapture::wait_for(const std::string& needle, size_t at_least, int timeout_ms) const {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  for (;;) {
    if (count(needle) >= at_least) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(10);
  }
}

}  // namespace kvtest
