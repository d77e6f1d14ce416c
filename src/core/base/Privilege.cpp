#include "core/base/Privilege.h"

#include <windows.h>

#include <vector>

namespace kelvaron {

namespace {
constexpr DWORD kModulePathFirstChars = 260;
constexpr int kModulePathAttempts = 4;  // 260, 520, 1040, 2080 characters
}  // namespace

std::wstring module_path() {
  DWORD size = kModulePathFirstChars;
  for (int attempt = 0; attempt < kModulePathAttempts; ++attempt, size *= 2) {
    std::vector<wchar_t> buffer(size);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return {};
    // A name that fills the buffer may have been cut: ask again with more room.
    if (n < size) return std::wstring(buffer.data(), n);
  }
  return {};
}

}  // namespace kelvaron
