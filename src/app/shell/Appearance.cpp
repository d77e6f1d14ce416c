/*
 * Turns the stored appearance preference into a mode, and a mode into the choice between light and
 * dark. Only the system mode reads the registry, afresh on each call, so a changed Windows setting
 * shows at the next call.
 */
#include "app/shell/Appearance.h"

#include <windows.h>

#include <string>

#include "app/shell/Prefs.h"
#include "core/base/Text.h"

namespace kelvaron {

int appearance_mode() {
  std::wstring mode = L"dark";
  pref_get("appearance/mode", &mode);
  if (mode == L"system") return kAppearanceSystem;
  if (mode == L"light") return kAppearanceLight;
  return kAppearanceDark;
}

bool system_uses_light_theme(int mode) {
  if (mode == kAppearanceLight) return true;
  if (mode != kAppearanceSystem) return false;
  std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  const std::string other = get_env("KELVARON_THEME_KEY");  // tests name a key of their own
  if (!other.empty()) key = utf8_to_wide(other);
  DWORD value = 0;
  DWORD bytes = sizeof(value);
  // Only a DWORD is accepted; a missing key, a missing value or another type fails the read and
  // counts as light.
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &bytes) !=
      ERROR_SUCCESS) {
    return true;
  }
  return value != 0;
}

}  // namespace kelvaron
