// The text rules of the account: e-mail addresses, texts shown from the
// server or from files (lenient cleaning), nicknames the user types (strict)
// and the time stamps of server replies. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvaron {

constexpr size_t kMinEmailChars = 5;
constexpr size_t kMaxEmailChars = 254;
constexpr size_t kMaxDisplayTextChars = 64;   // clean_display_text keeps at most this many
constexpr size_t kMaxNicknameChars = 24;      // the callers' limit on check_nickname's count

// Trims space, tab, LF and CR, then checks the address; on success `out`
// (when given) receives it trimmed and in lower case.
bool is_valid_email(const std::string& text, std::string* out = nullptr);

// The e-mail for log lines: its first character, "***", "@" and the domain.
// No log line carries a whole address.
std::string mask_account_email(const std::string& email);

// Well-formed UTF-8 of at most 64 characters: malformed bytes skipped,
// invisible characters dropped, white space collapsed to single spaces, none
// at either end.
std::string clean_display_text(const std::string& text);

// Fails on malformed UTF-8 or an invisible character; otherwise collapses the
// white space as clean_display_text does and counts the characters. No cap.
bool check_nickname(const std::string& text, std::string* cleaned, size_t* chars);

// "YYYY-MM-DD(T|t| )hh:mm:ss[.fraction](Z|z|+hh:mm|-hh:mm)" to seconds since
// 1970-01-01 UTC.
bool parse_utc_timestamp(const std::string& text, int64_t* out);

// The white space and the invisible code points of these rules.
bool is_account_space(uint32_t cp);
bool is_invisible_code_point(uint32_t cp);

}  // namespace kelvaron
