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

}  // namespace kvtest
