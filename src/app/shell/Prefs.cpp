/*
 * Reads and writes preferences as registry values under pref_root. Each access first goes through
 * pref_key_path, which splits the name into key and value. The typed readers all parse the text
 * that pref_get returns, so a number stored as REG_DWORD and one stored as text are read the same
 * way.
 */
#include "app/shell/Prefs.h"

#include <cwchar>
#include <vector>

#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

std::wstring pref_root = L"Software\\Kelvaron\\Kelvaron";

std::wstring pref_root_for(const std::wstring& profile) {
  std::wstring root = L"Software\\Kelvaron\\Kelvaron";
  if (!profile.empty()) root += L"-" + profile;
  return root;
}

void pref_key_path(const std::string& name, std::wstring* key, std::wstring* value) {
  const std::wstring wide = utf8_to_wide(name);
  // The last slash divides key from value: "a/b/c" gives the key pref_root\a\b and the value "c".
  // A name with no slash, or with only a leading one, lands in pref_root itself.
  const size_t slash = wide.rfind(L'/');
  if (slash == std::wstring::npos) {
    *key = pref_root;
    *value = wide;
    return;
  }
  std::wstring group = wide.substr(0, slash);
  for (wchar_t& c : group) {
    if (c == L'/') c = L'\\';
  }
  *key = group.empty() ? pref_root : pref_root + L"\\" + group;
  *value = wide.substr(slash + 1);
}

bool pref_get(const std::string& name, std::wstring* out) {
  std::wstring key, value;
  pref_key_path(name, &key, &value);
  // RRF_NOEXPAND makes an expandable string a type outside the two asked for
  // (without it the system expands the text and reports it as REG_SZ).
  DWORD type = 0;
  DWORD size = 0;
  // The first query passes no buffer and learns only the type and size, which choose the branch
  // below.
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_DWORD | RRF_NOEXPAND,
                   &type, nullptr, &size) != ERROR_SUCCESS) {
    return false;
  }
  if (type == REG_DWORD) {
    // The number is turned into text through a signed type, so a stored 0xFFFFFFFF reads back as
    // "-1".
    DWORD number = 0;
    DWORD bytes = sizeof(number);
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_REG_DWORD, nullptr, &number, &bytes) !=
        ERROR_SUCCESS) {
      return false;
    }
    *out = std::to_wstring(static_cast<int32_t>(number));
    return true;
  }
  if (type != REG_SZ || size > kMaxRegistryPrefBytes) return false;
  // The size is in bytes: 10 bytes give 5 characters, plus one spare that stays zero.
  std::vector<wchar_t> buffer(size / 2 + 1, L'\0');
  DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  // A value that grew since the size query fails here with ERROR_MORE_DATA.
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr,
                   buffer.data(), &bytes) != ERROR_SUCCESS) {
    return false;
  }
  const size_t chars = std::min<size_t>(bytes / sizeof(wchar_t), buffer.size());
  out->assign(buffer.data(), wcsnlen(buffer.data(), chars));
  return true;
}

void pref_set(const std::string& name, DWORD type, const void* data, DWORD bytes) {
  std::wstring key, value;
  pref_key_path(name, &key, &value);
  const LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), type, data, bytes);
  if (status != ERROR_SUCCESS) LOG_WARN("preference %s not saved (%ld)", name.c_str(), static_cast<long>(status));
}

void pref_set_text(const std::string& name, const std::wstring& text) {
  // The byte count includes the terminating NUL, so "true" is stored as 10 bytes.
  pref_set(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void pref_set_int(const std::string& name, int32_t value) {
  const DWORD number = static_cast<DWORD>(value);
  pref_set(name, REG_DWORD, &number, sizeof(number));
}

int pref_get_int(const std::string& name, int def) {
  std::wstring text;
  // Empty text must be caught here, because wcstol would return 0 for it with `end` at the NUL,
  // just like a valid number.
  if (!pref_get(name, &text) || text.empty()) return def;
  wchar_t* end = nullptr;
  const long number = wcstol(text.c_str(), &end, 10);
  // Anything left after the digits, as in "12px", gives the default.
  if (end == nullptr || *end != L'\0') return def;
  return static_cast<int>(number);
}

bool pref_get_bool(const std::string& name, bool def) {
  std::wstring text;
  if (!pref_get(name, &text)) return def;
  // A REG_DWORD of 1 also counts as true, since pref_get returns it as "1".
  if (text == L"true" || text == L"1") return true;
  if (text == L"false" || text == L"0") return false;
  return def;
}

void pref_set_bool(const std::string& name, bool value) { pref_set_text(name, value ? L"true" : L"false"); }

}  // namespace kelvaron
