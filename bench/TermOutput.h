// Shell output the terminal benchmarks feed: a colour-coded directory
// listing (bold and 256-colour names, direct colours, resets) of a size.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

inline std::string coloured_listing(size_t bytes) {
  static const char* kNames[] = {"src", "build-test", "README.md", "kelvaron.exe", "notes.txt", "scripts"};
  static const char* kColours[] = {"\x1b[01;34m", "\x1b[01;32m", "\x1b[38;5;208m", "\x1b[38;2;10;200;30m"};
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "-rw-r--r-- 1 user user ";
    out += std::to_string(1000 + i % 90000);
    out += " Jun 11 12:00 ";
    out += kColours[i % 4];
    out += kNames[i % 6];
    out += "\x1b[0m\r\n";
  }
  return out;
}

}  // namespace bench
