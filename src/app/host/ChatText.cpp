/*
 * Cleans chat text, formats its times and finds its links. Cleaning walks the UTF-16 units once,
 * with running counts that cap line breaks and stacked marks, and trims at the end. The date
 * functions all go through local_time, so day labels follow the machine's time zone. Links are
 * returned as offsets and lengths into the string that was searched, so they hold only for that
 * exact text.
 */
#include "app/host/ChatText.h"

#include <windows.h>

#include <cwctype>

namespace kelvaron {

namespace {

bool is_dropped_format(wchar_t c) {
  // Tab and line feed survive cleaning: tab is exempt here, and clean_chat_text handles the line
  // feed before asking. A carriage return is dropped, so CR LF becomes one break.
  if (c < 0x20) return c != L'\t';
  if (c >= 0x7F && c <= 0x9F) return true;
  switch (c) {
    case 0x061C:
    case 0x180E:
    case 0x200B:
    case 0x200E:
    case 0x200F:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB);
}

bool is_combining(wchar_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == 0x3000; }

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969 with
  // era 4, year of era 369 and day of year 306; that is 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

SYSTEMTIME local_time(int64_t wallMs) {
  // Moves the origin from 1970 to 1601 and converts milliseconds to the 100 ns ticks of FILETIME.
  // If the zone conversion fails, the UTC time is returned.
  const uint64_t ticks = static_cast<uint64_t>(wallMs + 11644473600000LL) * 10000ULL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (!FileTimeToSystemTime(&ft, &utc)) return utc;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return utc;
  return local;
}

bool is_link_unit(wchar_t c) { return c >= 0x21 && c <= 0x7E && c != L'"' && c != L'<' && c != L'>' && c != L'`'; }

bool starts_with_nocase(const std::wstring& text, size_t at, const wchar_t* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    if (at + i >= text.size() || std::towlower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::wstring trim_spaces(const std::wstring& text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && is_blank(text[start])) ++start;
  while (end > start && is_blank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

std::wstring clean_chat_text(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  int marks = 0;
  int breaks = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        const wchar_t low = text[i + 1];
        ++i;
        if (c == 0xDB40 && low <= 0xDC7F) continue;  // a tag character
        out += c;
        out += low;
        marks = 0;
        breaks = 0;
      }
      // A high surrogate without its low half is dropped here, as a lone low one is below.
      continue;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) continue;
    if (c == L'\n' || c == 0x2028 || c == 0x2029) {
      ++breaks;
      // Breaks beyond three in a row are dropped, so five become three. Dropped characters do not
      // reset the count and cannot be used to split a run.
      if (breaks <= 3) out += L'\n';
      marks = 0;
      continue;
    }
    if (is_dropped_format(c)) continue;
    if (is_combining(c)) {
      ++marks;
      // At most two combining marks stay on a character, which limits how far they stack.
      if (marks <= 2) {
        out += c;
        breaks = 0;
      }
      continue;
    }
    out += c;
    marks = 0;
    breaks = 0;
  }
  // Trimmed last, because dropping characters can expose blanks at the ends.
  return trim_spaces(out);
}

int64_t day_number(int64_t wallMs) {
  const SYSTEMTIME t = local_time(wallMs);
  return days_from_civil(t.wYear, t.wMonth, t.wDay);
}

std::wstring day_label(int64_t wallMs, int64_t nowMs) {
  const int64_t day = day_number(wallMs);
  const int64_t today = day_number(nowMs);
  if (day == today) return L"今天";
  // Compares calendar days, not 24 hours: 23:59 seen at 00:01 is already yesterday. A future day
  // falls through to the date.
  if (today - day == 1) return L"昨天";
  const SYSTEMTIME t = local_time(wallMs);
  const SYSTEMTIME n = local_time(nowMs);
  wchar_t buffer[48];
  if (t.wYear == n.wYear) {
    swprintf(buffer, 48, L"%u月%u日", t.wMonth, t.wDay);
  } else {
    swprintf(buffer, 48, L"%u年%u月%u日", t.wYear, t.wMonth, t.wDay);
  }
  return buffer;
}

std::wstring chat_time_text(int64_t wallMs) {
  const SYSTEMTIME t = local_time(wallMs);
  wchar_t buffer[16];
  swprintf(buffer, 16, L"%02u:%02u", t.wHour, t.wMinute);
  return buffer;
}

std::vector<ChatLink> find_chat_links(const std::wstring& text) {
  std::vector<ChatLink> links;
  size_t i = 0;
  while (i < text.size()) {
    size_t scheme = 0;
    if (starts_with_nocase(text, i, L"https://")) {
      scheme = 8;
    } else if (starts_with_nocase(text, i, L"http://")) {
      scheme = 7;
    }
    // An ASCII letter or digit directly before the scheme rules a link out, but other characters
    // do not, so a link may follow Chinese text without a space.
    const bool boundary = i == 0 || !(text[i - 1] < 128 && std::iswalnum(text[i - 1]));
    if (scheme == 0 || !boundary) {
      ++i;
      continue;
    }
    size_t end = i + scheme;
    while (end < text.size() && is_link_unit(text[end])) ++end;
    while (end > i + scheme && wcschr(L".,;:!?)]}'", text[end - 1])) --end;
    if (end > i + scheme) {
      links.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(end - i)});
      i = end;
    } else {
      i += scheme;
    }
  }
  return links;
}

bool trimChatHistory(std::vector<ChatMessage>& history) {
  if (history.size() <= kChatMaxMessages) return false;
  // Removes the oldest messages in one batch. The kept count must not exceed the history size, and
  // the indexes of the remaining messages shift, which the result true reports.
  history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kChatKeptMessages));
  return true;
}

}  // namespace kelvaron
