/*
 * Replaces unsafe characters one for one, so the text keeps its length and positions.
 */
#include "core/base/DisplaySafeText.h"

namespace kelvaron {

bool is_display_unsafe(wchar_t c) {
  // Tests one UTF-16 unit at a time; the joiners U+200C and U+200D, which some scripts and emoji
  // need, pass unchanged.
  const unsigned u = static_cast<unsigned>(c);
  return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x061C || u == 0x200B || u == 0x200E || u == 0x200F ||
         u == 0x2028 || u == 0x2029 || (u >= 0x202A && u <= 0x202E) || (u >= 0x2060 && u <= 0x2064) ||
         (u >= 0x2066 && u <= 0x206F) || u == 0xFEFF || (u >= 0xFFF9 && u <= 0xFFFB);
}

std::wstring display_safe_text(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& c : out) {
    if (is_display_unsafe(c)) c = 0xFFFD;
  }
  return out;
}

}  // namespace kelvaron
