// The "kelvaron:" link protocol for the current user: links open the running
// program file, which turns them into a connect request. Registered at every
// interactive start of the default profile (rewritten only when it points
// elsewhere), removed at uninstallation when it still points at the removed
// file.
//
// Any thread; only the entry and the uninstaller call these.
#pragma once

#include <string>

#include "app/shell/LaunchOptions.h"

namespace kelvaron {

constexpr wchar_t kUrlScheme[] = L"kelvaron";
constexpr wchar_t kUrlProtocolName[] = L"URL:Kelvaron";
constexpr DWORD kMaxHkcuDefaultBytes = 2046;
constexpr DWORD kUrlProgramPathChars = 520;

// True when the registration is in place afterwards. KELVARON_URL_REG_KEY,
// when set, names the scheme key instead (tests).
bool register_url_protocol(const LaunchOptions& options);

// Removes "Software\Classes\kelvaron" when its command starts the program at
// `program_path` (letter case ignored).
void unregister_url_protocol(const std::wstring& program_path);

// The default value of a key under HKEY_CURRENT_USER as REG_SZ of at most
// kMaxHkcuDefaultBytes; empty when missing, of another type or longer.
std::wstring read_hkcu_default(const std::wstring& key);

}  // namespace kelvaron
