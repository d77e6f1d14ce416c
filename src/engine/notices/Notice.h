// One notice of the server, cleaned for display.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaron {

struct Notice {
  int64_t id = 0;         // above 0
  std::string title;      // one line, at most 40 characters
  std::string body;       // at most 12 lines and 500 characters
  std::string level;      // "info", "warning" or "important"
  std::string link;       // accepted by is_web_link, or empty
};

}  // namespace kelvaron
