// Sends the logger to a fresh folder for the lifetime of the object, so a test
// can assert on the lines the code under test wrote (and on their absence).
#pragma once

#include <string>

#include "support/TestSupport.h"

namespace kvtest {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since construction (empty when nothing was).
  std::string text() const;
  // How often `needle` occurs in text().
  size_t count(const std::string& needle) const;
  // Waits until `needle` occurs at least `at_least` times; false when it still
  // does not after `timeout_ms` (a safety net: code often sets the flag a test
  // waits for just before it writes the line).
  bool wait_for(const std::string& needle, size_t at_least = 1, int timeout_ms = 30000) const;

 private:
  TempDir dir_;
  EnvOverride env_;
};

}  // namespace kvtest
