/*
 * Turns instants, durations, byte counts, device codes, authorisation kinds and key combinations
 * into interface text, and checks or rewrites a few strings. Instants share one path:
 * local_time_of converts milliseconds to a local SYSTEMTIME, and for the day labels which_day
 * compares that with `now` before the wording is picked. The overloads without `now` read the
 * clock once and pass it on, so day and year are judged against the same reading. No state is kept
 * between calls.
 */
#include "app/shell/TextFormat.h"

#include <cstdarg>
#include <cstdio>

#include "core/base/Text.h"

namespace kelvaron {
namespace {

constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;  // 1970-01-01 in 100 ns ticks since 1601
constexpr uint64_t kTicksPerMs = 10000;
constexpr uint64_t kTicksPerDay = 864000000000ULL;

// "%02u"
std::wstring two_digits(unsigned value) { return (value < 10 ? L"0" : L"") + std::to_wstring(value); }

// The local day number of a local time; false when it is no valid time.
bool day_number(const SYSTEMTIME& local, uint64_t* day) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&local, &ft)) return false;
  *day = ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / kTicksPerDay;
  return true;
}

enum class Day { Today, Yesterday, Other };

// Whole day numbers are compared, not date fields, so yesterday also works across month and year
// ends: 2023-12-31 is one less than 2024-01-01. A future day or an invalid time counts as Other.
Day which_day(const SYSTEMTIME& local, const SYSTEMTIME& now) {
  uint64_t day = 0, today = 0;
  if (!day_number(local, &day) || !day_number(now, &today)) return Day::Other;
  if (day == today) return Day::Today;
  if (today == day + 1) return Day::Yesterday;
  return Day::Other;
}

std::wstring hour_minute(const SYSTEMTIME& t) { return two_digits(t.wHour) + L":" + two_digits(t.wMinute); }

// The attribute makes the compiler check the arguments against the format, with GNU rules for
// lengths such as %llu.
std::wstring from_format(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
std::wstring from_format(const char* format, ...) {
  char buffer[64];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts at 63 characters and still terminates the text; the longest result of
  // format_bytes is far shorter.
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return utf8_to_wide(buffer);
}

bool is_ascii_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
bool is_ascii_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

bool local_time_of(uint64_t ms, SYSTEMTIME* out) {
  if (ms == 0 || ms > kLastInstantMs) return false;
  // The limit checked above also keeps this within 64 bits: the largest result is about 2.65e18.
  const uint64_t ticks = ms * kTicksPerMs + kUnixEpochTicks;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  FILETIME local;
  if (!FileTimeToLocalFileTime(&utc, &local)) return false;
  return FileTimeToSystemTime(&local, out) != FALSE;
}

// The largest unit is cut off, not rounded: 65000 ms is 65 s, so 1 minute and 65 % 60 = 5, padded
// to "05". For 3725000 ms the hour is 1 and (3725 % 3600) / 60 = 2 gives "02"; the last 5 seconds
// are dropped.
std::wstring format_duration(uint32_t ms) {
  const uint32_t s = ms / 1000;
  if (s < 60) return format_text(L"%1 秒", {std::to_wstring(s)});
  if (s < 3600) return format_text(L"%1 分 %2 秒", {std::to_wstring(ms / 60000), two_digits(s % 60)});
  return format_text(L"%1 小时 %2 分", {std::to_wstring(s / 3600), two_digits((s % 3600) / 60)});
}

std::wstring format_elapsed(uint32_t ms) {
  const uint32_t s = ms / 1000;
  if (s < 60) return format_text(L"%1 秒", {std::to_wstring(s)});
  if (s < 3600) return format_text(L"%1 分钟", {std::to_wstring(ms / 60000)});
  return format_duration(ms);
}

std::wstring device_code_text(const std::string& code) {
  std::string digits;
  // `digits` is used only when normalising succeeded; otherwise the caller's text is shown as it
  // came.
  if (normalize_device_code(code, &digits)) return utf8_to_wide(format_device_code(digits));
  return utf8_to_wide(code);
}

std::wstring format_day(uint64_t ms) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return format_day(ms, now);
}

std::wstring format_day(uint64_t ms, const SYSTEMTIME& now) {
  SYSTEMTIME t;
  if (!local_time_of(ms, &t)) return {};
  // The day is tested before the year, so on 1 January the day before still reads as yesterday
  // although its year differs.
  switch (which_day(t, now)) {
    case Day::Today: return L"今天 " + hour_minute(t);
    case Day::Yesterday: return L"昨天 " + hour_minute(t);
    case Day::Other: break;
  }
  if (t.wYear == now.wYear) return two_digits(t.wMonth) + L"-" + two_digits(t.wDay) + L" " + hour_minute(t);
  return std::to_wstring(t.wYear) + L"-" + two_digits(t.wMonth) + L"-" + two_digits(t.wDay);
}

std::wstring format_date_time(uint64_t ms) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return format_date_time(ms, now);
}

std::wstring format_date_time(uint64_t ms, const SYSTEMTIME& now) {
  // Indexed by wDayOfWeek, in which Sunday is 0, so the order must stay.
  static const wchar_t* const kWeekdays[7] = {L"周日", L"周一", L"周二", L"周三", L"周四", L"周五", L"周六"};
  SYSTEMTIME t;
  if (!local_time_of(ms, &t)) return {};
  switch (which_day(t, now)) {
    case Day::Today: return L"今天";
    case Day::Yesterday: return L"昨天";
    case Day::Other: break;
  }
  const std::wstring d = fill_date_args(L"%1月%2日 %3", t.wMonth, t.wDay, kWeekdays[t.wDayOfWeek % 7]);
  if (t.wYear == now.wYear) return d;
  return fill_arg(L"%1年%2", t.wYear, d);
}

std::wstring format_clock(uint64_t ms) {
  SYSTEMTIME t;
  if (!local_time_of(ms, &t)) return {};
  return std::to_wstring(t.wYear) + L"-" + two_digits(t.wMonth) + L"-" + two_digits(t.wDay) + L" " +
         two_digits(t.wHour) + L":" + two_digits(t.wMinute) + L":" + two_digits(t.wSecond);
}

// Units change at powers of 1024, and up to MB the number is rounded to a whole: 1536 bytes are
// 1.5 KB and show as "2 KB".
std::wstring format_bytes(uint64_t n) {
  if (n < 1024) return from_format("%llu B", static_cast<unsigned long long>(n));
  if (n < 1048576) return from_format("%.0f KB", static_cast<double>(n) / 1024.0);
  if (n < 1073741824) return from_format("%.0f MB", static_cast<double>(n) / 1048576.0);
  return from_format("%.1f GB", static_cast<double>(n) / 1073741824.0);
}

std::wstring trim_blanks(const std::wstring& text) {
  const size_t first = text.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return {};
  const size_t last = text.find_last_not_of(L" \t");
  return text.substr(first, last - first + 1);
}

// Splits off a port, checks the characters of the host, then decides by its letters and dots: with
// a letter it passes as a name, without one it must be a dotted quad.
bool is_host_address(const std::wstring& text) {
  const std::wstring t = trim_blanks(text);
  if (t.empty() || t.size() > 253) return false;
  std::wstring host = t;
  // The last colon starts the port. An earlier one stays in the host and fails the character
  // check, so IPv6 literals such as "::1" are refused.
  const size_t colon = t.rfind(L':');
  if (colon != std::wstring::npos) {
    const std::wstring port = t.substr(colon + 1);
    // At most five digits keeps wcstoul far from overflow, so the range test below sees the real
    // value.
    if (port.empty() || port.size() > 5) return false;
    for (wchar_t c : port) {
      if (!is_ascii_digit(c)) return false;
    }
    const unsigned long value = wcstoul(port.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) return false;
    host = t.substr(0, colon);
  }
  if (host.empty()) return false;
  if (host.front() == L'.' || host.front() == L'-' || host.back() == L'.' || host.back() == L'-') return false;
  bool letter = false, dot = false;
  for (wchar_t c : host) {
    if (is_ascii_letter(c)) letter = true;
    else if (c == L'.') dot = true;
    else if (!is_ascii_digit(c) && c != L'-') return false;
  }
  if (!dot) return letter;  // a bare number is no host
  if (letter) return true;
  // Digits, hyphens and dots: a dotted quad or nothing.
  int parts = 0;
  size_t start = 0;
  while (true) {
    const size_t end = host.find(L'.', start);
    const std::wstring part = host.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // An empty part comes from two dots in a row. Parts are read in base 10, so "010" counts as
    // ten.
    if (part.empty() || part.size() > 3) return false;
    for (wchar_t c : part) {
      if (!is_ascii_digit(c)) return false;
    }
    if (wcstoul(part.c_str(), nullptr, 10) > 255) return false;
    ++parts;
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return parts == 4;
}

// The part before the first "+" selects the label and the suffixes add extras. For
// "fixed_code+totp+os" the result is "固定密码、验证码和 Windows 密码".
std::wstring auth_label(const std::string& kind) {
  std::string normalized = kind;
  // The two short kinds are rewritten to the "+" form first, so that the lookup and the suffix
  // search below need only one notation.
  if (normalized == "temp_totp") normalized = "temp_code+totp";
  else if (normalized == "fixed_totp") normalized = "fixed_code+totp";
  const std::string base = normalized.substr(0, normalized.find('+'));

  static const struct {
    const char* base;
    const wchar_t* label;
  } kLabels[] = {{"temp_code", L"临时密码"}, {"fixed_code", L"固定密码"}, {"trusted", L"可信设备"},
                 {"confirmed", L"手动允许"}, {"resumed", L"断线重连"},   {"reverse", L"反向控制"}};
  std::wstring label;
  for (const auto& entry : kLabels) {
    if (base == entry.base) label = entry.label;
  }
  if (label.empty()) return {};

  std::wstring extras[2];
  size_t count = 0;
  if (normalized.find("+totp") != std::string::npos) extras[count++] = L"验证码";
  if (normalized.find("+os") != std::string::npos) extras[count++] = L"Windows 密码";
  for (size_t i = 0; i < count; ++i) {
    // An extra that starts with an ASCII character gets a space in front, to set it off from the
    // Chinese text before it.
    if (extras[i][0] < 0x80) extras[i] = L" " + extras[i];
  }
  if (count == 1) return label + L"和" + extras[0];
  if (count == 2) return label + L"、" + extras[0] + L"和" + extras[1];
  return label;
}

std::wstring key_combo_label(const KeyCombo& combo) {
  const std::wstring text = utf8_to_wide(key_combo_text(combo));
  static const wchar_t* const kArrows[4] = {L"←", L"↑", L"→", L"↓"};
  // The four arrow keys have consecutive codes in the order left, up, right, down, which kArrows
  // must follow for the subtraction below.
  if (text.empty() || combo.vk < VK_LEFT || combo.vk > VK_DOWN) return text;
  const size_t plus = text.rfind(L'+');
  // Everything up to and including the last "+" is kept and the rest replaced; without a "+" only
  // the glyph remains.
  const std::wstring mods = plus == std::wstring::npos ? std::wstring() : text.substr(0, plus + 1);
  return mods + kArrows[combo.vk - VK_LEFT];
}

std::wstring unbreakable_text(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size() * 2);
  for (wchar_t c : text) {
    const wchar_t kept = c == L' ' ? L'\u00A0' : c;
    // A low surrogate is the second half of a character, so no joiner goes before it. "a b"
    // becomes five units: a, joiner, no-break space, joiner, b.
    const bool low_surrogate = kept >= 0xDC00 && kept <= 0xDFFF;
    if (!out.empty() && !low_surrogate) out += L'\u2060';
    out += kept;
  }
  return out;
}

std::wstring fill_date_args(const std::wstring& templ, uint16_t a, uint16_t b, const wchar_t* c) {
  // A null `c` becomes an empty argument, since building a std::wstring from null is undefined.
  return format_text(templ, {std::to_wstring(a), std::to_wstring(b), c != nullptr ? std::wstring(c) : std::wstring()});
}

std::wstring fill_arg(const std::wstring& templ, uint16_t a, const std::wstring& t) {
  return format_text(templ, {std::to_wstring(a), t});
}

// "R&D" becomes "R&&D". Apply it once only, as a second pass would double the ampersands again.
std::wstring escape_ampersands(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

}  // namespace kelvaron
