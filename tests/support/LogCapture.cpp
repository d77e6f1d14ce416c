#include "support/LogCapture.h"

#include "core/Log.h"

namespace kvtest {

// The logger places its files under %LOCALAPPDATA%; resetting it makes the
// next line open a file there as the first line of a process would.
LogCapture::LogCapture() : env_(L"LOCALAPPDATA", dir_.path()) { kelvaron::log_reset_for_tests(); }

LogCapture::~LogCapture() { kelvaron::log_reset_for_tests(); }

std::string LogCapture::text() const { return read_file(kelvaron::current_log_path()); }

}  // namespace kvtest
