// Helpers of the local-store tests: JSON files on disk and log line counts.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

namespace kvtest {

inline nlohmann::json read_json(const std::wstring& path) {
  return nlohmann::json::parse(read_file(path), nullptr, false);
}

inline bool write_json(const std::wstring& path, const nlohmann::json& doc) { return write_file(path, doc.dump()); }

inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace kvtest
