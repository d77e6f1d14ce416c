// The presented half of the session loopback benchmark, apart from the host
// session harness: the host engine's and the session engine's headers cannot
// meet in one source file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct PresentedRun {
  std::vector<double> ages;  // of the pictures whose time code was read, ms
  size_t unreadable = 0;
  double seconds = 0;
  uint32_t width = 0, height = 0;
  std::string path;  // the route the session took
};

// The host test program serving this display over loopback to a session
// engine in this process that presents into a window of `width` x `height`;
// counts the presented pictures for `seconds` after a warm-up. False, with
// the reason in `error`, when no picture was presented.
bool run_presented_session(int seconds, int width, int height, PresentedRun* out, std::string* error);

}  // namespace bench
