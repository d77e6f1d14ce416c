/*
 * Checks and normalizes the texts the account code shows, sends or stores, and reads server times.
 * Display texts and nicknames share one walk, collapse, which sorts each code point into space,
 * invisible or kept; display texts drop what is bad and are capped, while nicknames are refused.
 * E-mail addresses are handled bytewise as ASCII, and timestamps by fixed positions that end in
 * Unix seconds. The functions share no changing state.
 */
#include "core/api/AccountText.h"

#include <algorithm>
#include <iterator>

#include "core/base/SanitizeText.h"

namespace kelvaron {
namespace {

// Both ends belong to the range; a single code point has equal ends.
struct Range {
  uint32_t first;
  uint32_t last;
};

// The code points that never reach an account text: controls, format
// characters, fillers that look blank, private use.
constexpr Range kInvisible[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x206F},   {0x2800, 0x2800},   {0x3164, 0x3164},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF}, {0xE01F0, 0xE0FFF}, {0xF0000, 0xFFFFD},
    {0x100000, 0x10FFFD},
};
// Catches an entry lost or added by accident when the table is edited.
static_assert(std::size(kInvisible) == 31);

bool all_digits(const std::string& text, size_t pos, size_t count) {
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The caller must have run all_digits on the same span; at most four digits are read, so the value
// cannot overflow.
int number_at(const std::string& text, size_t pos, size_t count) {
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so a leap day falls at the end of the year and needs no special case.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, where plain division would
  // give 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 =
  // 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

// The walk both cleaners share. `strict` fails on what the lenient walk skips.
// `cap` stops after that many written characters (0: no cap).
bool collapse(const std::string& text, bool strict, size_t cap, std::string* out, size_t* count) {
  out->clear();
  *count = 0;
  // A run of spaces is only remembered, then written as one space when a kept character follows.
  // Leading and trailing spaces thus vanish: "  a \t b " becomes "a b" with a count of 3.
  bool pending_space = false;
  for (size_t pos = 0; pos < text.size();) {
    const size_t len = utf8_sequence_length(text, pos);
    if (len == 0) {
      if (strict) return false;
      // Skips a single byte, so a valid sequence starting right after a bad byte is still found.
      ++pos;
      continue;
    }
    const uint32_t cp = utf8_decode_at(text, pos, len);
    const size_t start = pos;
    pos += len;
    // Must be tested before the invisible table, which also holds tab, line feed and U+0085;
    // otherwise a tab would fail a nickname instead of counting as a space.
    if (is_account_space(cp)) {
      pending_space = true;
      continue;
    }
    if (is_invisible_code_point(cp)) {
      if (strict) return false;
      // `pending_space` stays set, so spaces on both sides of a dropped character still merge into
      // one.
      continue;
    }
    if (pending_space && !out->empty()) {
      // A space is never the last character: with one place left the text ends.
      if (cap != 0 && *count + 1 >= cap) break;
      out->push_back(' ');
      ++*count;
    }
    out->append(text, start, len);
    ++*count;
    pending_space = false;
    if (cap != 0 && *count >= cap) break;
  }
  return true;
}

}  // namespace

bool is_account_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A linear search, so the table does not depend on being sorted.
bool is_invisible_code_point(uint32_t c) {
  for (const Range& r : kInvisible) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// Writes the trimmed, lower-case address to `out`, which may be null and stays untouched on
// failure.
bool is_valid_email(const std::string& text, std::string* out) {
  const auto trimmed_char = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && trimmed_char(text[begin])) ++begin;
  while (end > begin && trimmed_char(text[end - 1])) --end;
  std::string email = text.substr(begin, end - begin);
  if (email.size() < kMinEmailChars || email.size() > kMaxEmailChars) return false;
  for (char& c : email) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Refuses spaces and controls inside the address and all non-ASCII bytes. The unsigned copy
    // matters where char is signed and such bytes would be negative.
    if (u < 33 || u > 126) return false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) return false;
  const std::string domain = email.substr(at + 1);
  const size_t dot = domain.find('.');
  if (dot == std::string::npos || dot == 0 || dot == domain.size() - 1) return false;
  if (domain.find("..") != std::string::npos) return false;
  if (out) *out = std::move(email);
  return true;
}

std::string clean_display_text(const std::string& text) {
  std::string out;
  size_t count = 0;
  // The result can be ignored: the lenient walk has no failing path.
  collapse(text, false, kMaxDisplayTextChars, &out, &count);
  return out;
}

// Counts code points, not bytes, and leaves any length limit to the caller. Both outputs may be
// null, and neither is written when the text is refused.
bool check_nickname(const std::string& text, std::string* cleaned, size_t* chars) {
  std::string out;
  size_t count = 0;
  if (!collapse(text, true, 0, &out, &count)) return false;
  if (cleaned) *cleaned = std::move(out);
  if (chars) *chars = count;
  return true;
}

bool parse_utc_timestamp(const std::string& t, int64_t* out) {
  // 19 characters of date and time plus at least one for the zone; this also makes every fixed
  // index below valid.
  if (!out || t.size() < 20) return false;
  if (!all_digits(t, 0, 4) || t[4] != '-' || !all_digits(t, 5, 2) || t[7] != '-' || !all_digits(t, 8, 2)) return false;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  if (!all_digits(t, 11, 2) || t[13] != ':' || !all_digits(t, 14, 2) || t[16] != ':' || !all_digits(t, 17, 2)) {
    return false;
  }
  size_t pos = 19;
  // The fraction needs at least one digit and is then dropped, not rounded.
  if (t[pos] == '.') {
    const size_t digits_from = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == digits_from) return false;
  }
  // What is left must be the zone alone: "Z" or a form like "+02:00". A text ending after its
  // fraction has 0 left and is refused.
  const size_t rest = t.size() - pos;
  int offset_minutes = 0;
  if (rest == 1) {
    if (t[pos] != 'Z' && t[pos] != 'z') return false;
  } else if (rest == 6) {
    const char sign = t[pos];
    if ((sign != '+' && sign != '-') || !all_digits(t, pos + 1, 2) || t[pos + 3] != ':' || !all_digits(t, pos + 4, 2)) {
      return false;
    }
    const int oh = number_at(t, pos + 1, 2);
    const int om = number_at(t, pos + 4, 2);
    if (oh > 23 || om > 59) return false;
    // The offset is subtracted below, as a zone east of UTC is ahead of it:
    // 2024-03-01T01:30:00+02:00 gives 120 minutes, so 1709256600 - 7200 = 1709249400, which is
    // 23:30 UTC on 29 February.
    offset_minutes = (sign == '+' ? 1 : -1) * (oh * 60 + om);
  } else {
    return false;
  }
  const int year = number_at(t, 0, 4);
  const int month = number_at(t, 5, 2);
  const int day = number_at(t, 8, 2);
  const int hour = number_at(t, 11, 2);
  const int minute = number_at(t, 14, 2);
  const int second = number_at(t, 17, 2);
  // The month is checked first, so days_in_month never gets an index outside its table.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  // Second 60 is allowed for leap seconds and counts as the first second of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return false;
  *out = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
         int64_t{offset_minutes} * 60;
  return true;
}

// The three asterisks are fixed, so the length of the hidden part does not show: "name@host"
// becomes "n***@host".
std::string mask_account_email(const std::string& email) {
  if (email.empty()) return {};
  const size_t at = email.find('@');
  // The first character whole, however many bytes it takes in UTF-8.
  size_t first = 1;
  while (first < email.size() && (static_cast<unsigned char>(email[first]) & 0xC0) == 0x80) ++first;
  if (at == std::string::npos) return email.substr(0, first) + "***";
  // The smaller of the two keeps a leading "@" from appearing twice: "@host" gives "***@host".
  return email.substr(0, std::min(first, at)) + "***" + email.substr(at);
}

}  // namespace kelvaron
