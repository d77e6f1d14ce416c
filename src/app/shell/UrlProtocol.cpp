/*
 * Keeps a per-user registry entry that makes Windows start this program for links of one scheme.
 * Registration builds the wanted command line, compares it with the stored one through
 * read_hkcu_default and writes the values only on a difference; removal reads the same command and
 * deletes the scheme's key only if it names the given program.
 */
#include "app/shell/UrlProtocol.h"

#include <windows.h>

#include <cwchar>

#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

constexpr wchar_t kClassesKey[] = L"Software\\Classes\\";

// Creates or opens the key with the set-value right and writes one text value
// (its NUL counted); ERROR_SUCCESS or the failing call's error.
LSTATUS write_text(const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  HKEY handle = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                   nullptr, &handle, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
  return status;
}

}  // namespace

std::wstring read_hkcu_default(const std::wstring& key) {
  // 2046 / 2 + 1 = 1024 units, one more than RegGetValueW is allowed to fill, so the zeroed last
  // unit ends the text.
  wchar_t buffer[kMaxHkcuDefaultBytes / sizeof(wchar_t) + 1] = {};
  DWORD bytes = kMaxHkcuDefaultBytes;
  // An expandable text is another type: it reads as missing, and is written again.
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr, buffer, &bytes) !=
      ERROR_SUCCESS) {
    return {};
  }
  return std::wstring(buffer, wcsnlen(buffer, bytes / sizeof(wchar_t)));
}

bool register_url_protocol(const LaunchOptions& options) {
  wchar_t path[kUrlProgramPathChars];
  const DWORD n = GetModuleFileNameW(nullptr, path, kUrlProgramPathChars);
  // A result equal to the buffer size means the path was cut, and a cut path must not be
  // registered.
  if (n == 0 || n >= kUrlProgramPathChars) return false;
  const std::string variable = get_env("KELVARON_URL_REG_KEY");
  const std::wstring scheme = variable.empty() ? std::wstring(kUrlScheme) : utf8_to_wide(variable);
  const std::wstring key = kClassesKey + scheme;
  // The quotes keep paths with spaces in one argument, as in "C:\My App\k.exe" --profile "work"
  // "%1"; the shell puts the link in place of %1.
  std::wstring command = L"\"" + std::wstring(path, n) + L"\"";
  if (!options.profile.empty()) command += L" --profile \"" + options.profile + L"\"";
  command += L" \"%1\"";
  const std::wstring command_key = key + L"\\shell\\open\\command";
  if (read_hkcu_default(command_key) == command) return true;
  // The command goes last: if an earlier write fails, the old command stays, so the next start
  // sees a difference and tries again.
  LSTATUS status = write_text(key, nullptr, kUrlProtocolName);
  // The presence of this value is what marks the key as a link scheme for Windows.
  if (status == ERROR_SUCCESS) status = write_text(key, L"URL Protocol", L"");
  if (status == ERROR_SUCCESS) status = write_text(command_key, nullptr, command);
  if (status != ERROR_SUCCESS) {
    LOG_WARN("url protocol: could not register %ls:// (%lu)", scheme.c_str(), static_cast<unsigned long>(status));
    return false;
  }
  LOG_INFO("url protocol: %ls:// links now open this program", scheme.c_str());
  return true;
}

void unregister_url_protocol(const std::wstring& program_path) {
  const std::wstring key = kClassesKey + std::wstring(kUrlScheme);
  const std::wstring command = read_hkcu_default(key + L"\\shell\\open\\command");
  const std::wstring quoted = L"\"" + program_path + L"\"";
  // Comparing with the closing quote included demands the full path, while arguments such as
  // --profile after it are ignored. A missing command reads as empty, is shorter than the quoted
  // path and ends here.
  if (command.size() < quoted.size() || _wcsnicmp(command.c_str(), quoted.c_str(), quoted.size()) != 0) return;
  if (RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()) == ERROR_SUCCESS) {
    LOG_INFO("url protocol: kelvaron:// links no longer open this program");
  }
}

}  // namespace kelvaron
