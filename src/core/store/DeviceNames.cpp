/*
 * Filters, compares and classifies device names and turns them into shortcut file names, keeping
 * no state between calls. Filtering is a plain substring search on lower-cased text, while
 * equality trims both names and leaves the rest to the Windows linguistic comparison;
 * classification builds on that equality. Cleaning a file name ends with the reserved-name check,
 * because dropping characters, cutting and trimming can each produce a reserved name that the
 * input was not.
 */
#include "core/store/DeviceNames.h"

#include <windows.h>

namespace kelvaron {

namespace {

constexpr size_t kShortcutNameUnits = 60;

bool is_name_blank(wchar_t c) {
  return c == L'\t' || c == L'\n' || c == L'\r' || c == L' ' || c == 0x00A0 || c == 0x3000;
}

// Unlike is_name_blank this leaves out 0x00A0, so a no-break space typed into a filter stays part
// of its word.
bool is_filter_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == 0x3000; }

std::wstring trim_name(const std::wstring& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_name_blank(text[begin])) ++begin;
  while (end > begin && is_name_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::wstring lower(std::wstring text) {
  if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// Windows drops dots and spaces at the end of a file name, so both go there; at the front only
// spaces go and a leading dot stays.
void trim_shortcut(std::wstring& text) {
  while (!text.empty() && (text.back() == L' ' || text.back() == L'.')) text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && text[lead] == L' ') ++lead;
  text.erase(0, lead);
}

}  // namespace

bool name_matches(const std::wstring& filter, const std::wstring& name, const std::string& code) {
  if (filter.empty()) return true;
  std::wstring kept;
  bool all_digits = true;
  for (wchar_t c : filter) {
    // Codes hold neither blanks nor hyphens, so "123 456" and "123-456" both become "123456" and
    // match the code 912345678.
    if (is_filter_blank(c) || c == L'-') continue;
    kept.push_back(c);
    if (c < L'0' || c > L'9') all_digits = false;
  }
  if (kept.empty()) return true;
  const std::wstring wide_code(code.begin(), code.end());  // codes are ASCII
  // Digits that are not in the code fall through to the word search, so "2024" still finds a
  // device named "PC 2024".
  if (all_digits && wide_code.find(kept) != std::wstring::npos) return true;

  const std::wstring low_filter = lower(filter);
  const std::wstring low_name = lower(name);
  size_t i = 0;
  while (i < low_filter.size()) {
    while (i < low_filter.size() && is_filter_blank(low_filter[i])) ++i;
    size_t j = i;
    while (j < low_filter.size() && !is_filter_blank(low_filter[j])) ++j;
    if (j > i) {
      const std::wstring word = low_filter.substr(i, j - i);
      // Words keep their hyphens here, unlike `kept`. One word found in neither text rejects the
      // device; different words may match in different texts.
      if (low_name.find(word) == std::wstring::npos && wide_code.find(word) == std::wstring::npos) return false;
    }
    i = j;
  }
  return true;
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  const std::wstring x = trim_name(a);
  const std::wstring y = trim_name(b);
  if (x.empty() || y.empty()) return false;
  // The lengths are passed, so no terminator is needed. A failed call returns 0, which differs
  // from CSTR_EQUAL and therefore counts as not the same.
  const int result = CompareStringEx(LOCALE_NAME_INVARIANT,
                                     NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH,
                                     x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()),
                                     nullptr, nullptr, 0);
  return result == CSTR_EQUAL;
}

DeviceNameKind device_name_kind(const std::wstring& name, const std::vector<std::wstring>& others) {
  const std::wstring trimmed = trim_name(name);
  if (trimmed.empty()) return DeviceNameKind::Ordinary;
  size_t digits = 0;
  bool code_like = true;
  for (wchar_t c : trimmed) {
    // Full-width digits count like ASCII ones, and the full-width hyphen 0xFF0D is a separator
    // too.
    if ((c >= L'0' && c <= L'9') || (c >= 0xFF10 && c <= 0xFF19)) {
      ++digits;
    } else if (!(is_name_blank(c) || c == L'-' || c == L'.' || c == L'_' || c == 0xFF0D)) {
      code_like = false;
      break;
    }
  }
  // "12-34-56" has six digits and looks like a code; "12345" has five and goes on to the duplicate
  // check. A code-like name is reported as such even when it is also a duplicate.
  if (code_like && digits > 5) return DeviceNameKind::LooksLikeCode;
  for (const std::wstring& other : others) {
    if (same_name(trimmed, other)) return DeviceNameKind::Duplicate;
  }
  return DeviceNameKind::Ordinary;
}

std::wstring sanitize_shortcut_name(const std::wstring& name, const std::wstring& fallback) {
  static const std::wstring kForbidden = L"\\/:*?\"<>|";
  std::wstring out;
  for (wchar_t c : name) {
    if (c < 0x20 || c == 0x7F || kForbidden.find(c) != std::wstring::npos) continue;
    out.push_back(c);
  }
  trim_shortcut(out);
  if (out.size() > kShortcutNameUnits) {
    out.resize(kShortcutNameUnits);
    // Never leave half of a surrogate pair at the end of a file name.
    if (out.back() >= 0xD800 && out.back() <= 0xDBFF) out.pop_back();
    // The cut may have landed just after a space or dot inside the name, so the end is trimmed
    // again.
    trim_shortcut(out);
  }
  // The fallback is returned as given, without any cleaning, so the caller must pass a usable file
  // name.
  if (out.empty() || reserved_device_name(out)) return fallback;
  return out;
}

bool reserved_device_name(const std::wstring& file_name) {
  // Without a dot find gives npos and the whole name is the stem. "NUL .txt" gives "nul ", and the
  // loop below then removes the space.
  std::wstring stem = lower(file_name.substr(0, file_name.find(L'.')));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  if (stem == L"con" || stem == L"prn" || stem == L"aux" || stem == L"nul") return true;
  // This also guards the stem[3] access below.
  if (stem.size() != 4) return false;
  const std::wstring head = stem.substr(0, 3);
  return (head == L"com" || head == L"lpt") && stem[3] >= L'1' && stem[3] <= L'9';
}

}  // namespace kelvaron
