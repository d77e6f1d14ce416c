#include "core/base/LocalFs.h"

#include <algorithm>

namespace kelvaron {

std::wstring normalize_path(const std::wstring& path) {
  std::wstring out = path;
  std::replace(out.begin(), out.end(), L'/', L'\\');
  while (out.size() > 3 && out.back() == L'\\') out.pop_back();
  if (out.size() == 2 && out[1] == L':') out.push_back(L'\\');
  return out;
}

}  // namespace kelvaron
