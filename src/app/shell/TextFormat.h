// The Chinese interface texts of numbers, times, device codes, authorisation
// kinds and key combinations, shared by the windows and the tray; plus two
// input checks and the menu escaping. Pure: they read only their arguments,
// the local time zone and (the day labels) the clock. Any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "core/store/KeyRules.h"

namespace kelvaron {

// The last millisecond of 9999-12-31 UTC; later instants have no local time.
constexpr uint64_t kLastInstantMs = 253402300799999ULL;

// The local date and time of `ms` since 1970 UTC; false for 0, for instants
// after kLastInstantMs and when the system cannot convert.
bool local_time_of(uint64_t ms, SYSTEMTIME* out);

std::wstring format_duration(uint32_t ms);  // "59 秒", "1 分 05 秒", "1 小时 02 分"
std::wstring format_elapsed(uint32_t ms);   // "59 秒", "1 分钟", then as format_duration

// Nine digits (blanks, tabs and hyphens ignored) as "123 456 789"; any other
// text unchanged.
std::wstring device_code_text(const std::string& code);

// "今天 09:05", "昨天 23:59", "03-07 09:05" in the same year, else "2023-11-30".
// Empty for an instant without a local time. `now` is the current local time.
std::wstring format_day(uint64_t ms);
std::wstring format_day(uint64_t ms, const SYSTEMTIME& now);

// "今天", "昨天", "5月4日 周四" in the same year, else "2023年5月4日 周四".
std::wstring format_date_time(uint64_t ms);
std::wstring format_date_time(uint64_t ms, const SYSTEMTIME& now);

// "2024-01-05 08:03:09"; empty for an instant without a local time.
std::wstring format_clock(uint64_t ms);

// "1023 B", "2 KB", "1024 MB", "1.5 GB".
std::wstring format_bytes(uint64_t bytes);

// Without leading and trailing spaces and tabs.
std::wstring trim_blanks(const std::wstring& text);

// A host name or dotted IPv4 address, with an optional ":port" (1..65535),
// surrounding blanks ignored.
bool is_host_address(const std::wstring& text);

// How a session was authorised, e.g. "temp_code+totp" gives "临时密码和验证码";
// empty for an unknown kind.
std::wstring auth_label(const std::string& kind);

// key_combo_text with an arrow glyph in place of an arrow key's name.
std::wstring key_combo_label(const KeyCombo& combo);

// Spaces become no-break spaces and a word joiner goes between characters
// (never inside a surrogate pair), so the text never wraps.
std::wstring unbreakable_text(const std::wstring& text);

// format_text of the template with a and b in decimal and c.
std::wstring fill_date_args(const std::wstring& templ, uint16_t a, uint16_t b, const wchar_t* c);
// format_text of the template with a in decimal and t.
std::wstring fill_arg(const std::wstring& templ, uint16_t a, const std::wstring& t);

// Every "&" doubled, so that a Win32 menu shows it instead of underlining.
std::wstring escape_ampersands(const std::wstring& text);

}  // namespace kelvaron
