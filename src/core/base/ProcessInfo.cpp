/*
 * Asks Windows for the program's path and elevation, and quotes single command-line arguments; the
 * functions share no state.
 */
#include "core/base/ProcessInfo.h"

#include <windows.h>

#include <vector>

#include "core/base/UniqueHandle.h"

namespace kelvaron {

std::wstring module_path() {
  DWORD size = MAX_PATH;
  for (int attempt = 0; attempt < 4; ++attempt, size *= 2) {
    std::vector<wchar_t> buffer(size);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return {};
    // A result equal to size means the path was cut, so the loop retries with double the room.
    if (n < size) return std::wstring(buffer.data(), n);
  }
  return {};
}

bool is_elevated() {
  HANDLE raw = nullptr;
  // Failing to open or query the token counts as not elevated.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size)) return false;
  return elevation.TokenIsElevated != 0;
}

std::wstring quote_argument(const std::wstring& argument) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // One backslash before a quote becomes three: two read back as the backslash, the third
      // escapes the quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace kelvaron
