// Interface preferences in the current user's registry: window state, view
// choices, the accepted consent version, the appearance mode. A preference is
// named "group/name" (more slashes make deeper subkeys): the groups are
// subkeys of pref_root under HKEY_CURRENT_USER, the name is the value.
//
// No cache: every call goes to the registry. Called on the UI thread (and by
// the entry before any window exists).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace kelvaron {

// The key of this process's preferences under HKEY_CURRENT_USER; set once by
// the entry before any window exists.
extern std::wstring pref_root;

// "Software\Kelvaron\Kelvaron", with "-" and the profile for a named profile.
std::wstring pref_root_for(const std::wstring& profile);

// Values longer than this read as missing.
constexpr DWORD kMaxRegistryPrefBytes = 1u << 20;

// The key (below HKEY_CURRENT_USER) and value name of a preference name.
void pref_key_path(const std::string& name, std::wstring* key, std::wstring* value);

// True when the value exists as REG_SZ or REG_DWORD and was read: text as
// stored, up to its first NUL; a DWORD as its signed decimal form. `out` is
// left unchanged otherwise (expandable strings and other types read as
// missing).
bool pref_get(const std::string& name, std::wstring* out);

// Writes one value, creating the key path when needed. Failures are logged
// and otherwise ignored.
void pref_set(const std::string& name, DWORD type, const void* data, DWORD bytes);
// The two forms callers write: text as REG_SZ, integers as REG_DWORD.
void pref_set_text(const std::string& name, const std::wstring& text);
void pref_set_int(const std::string& name, int32_t value);

// The whole stored text as a base-10 number (leading blanks and a sign
// allowed, nothing after the digits; out-of-range numbers saturate); `def`
// otherwise.
int pref_get_int(const std::string& name, int def);

// "true" or "1" is true, "false" or "0" is false (exact); `def` otherwise.
bool pref_get_bool(const std::string& name, bool def);
// Stored as the REG_SZ text "true" or "false".
void pref_set_bool(const std::string& name, bool value);

}  // namespace kelvaron
