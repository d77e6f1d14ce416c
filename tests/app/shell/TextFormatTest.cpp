/*
 * Checks the strings the app shows for durations, sizes, device codes, addresses, keys and dates,
 * mostly as tables of an input and the exact text expected. Date cases start as local wall-clock
 * fields from local(), become milliseconds through instant(), and are then formatted back, so both
 * helpers must agree with the conversion under test. The day-label table passes its own "now",
 * which keeps its results the same on whatever day the tests run.
 */
#include "app/shell/TextFormat.h"

#include "core/base/Text.h"

namespace kelvaron {
namespace {

// The round trip through FILETIME applies no time zone, so the date and time fields come back as
// given and only the weekday is new.
SYSTEMTIME local(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0) {
  SYSTEMTIME t{};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  // Fills in the day of the week.
  FILETIME ft;
  SystemTimeToFileTime(&t, &ft);
  FileTimeToSystemTime(&ft, &t);
  return t;
}

// The instant whose local time is `t`, by the inverse of the conversion
// local_time_of makes, so the cases hold in any time zone.
uint64_t instant(const SYSTEMTIME& t) {
  FILETIME local_ft, utc;
  EXPECT_TRUE(SystemTimeToFileTime(&t, &local_ft));
  EXPECT_TRUE(LocalFileTimeToFileTime(&local_ft, &utc));
  // The high half is widened before the shift, because shifting a 32-bit DWORD by 32 is undefined.
  const uint64_t ticks = (static_cast<uint64_t>(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
  // FILETIME counts 100 ns ticks from 1601. The subtraction moves the origin to 1970, and 10000
  // ticks make a millisecond. An earlier date would wrap around, as the type is unsigned.
  return (ticks - 116444736000000000ULL) / 10000;
}

// The two formatters differ only from one minute up to an hour, where format_elapsed leaves out
// the seconds. Both cut and never round: 59999 ms is still 59 seconds.
TEST(TextFormat, Durations) {
  struct Case {
    uint32_t ms;
    const wchar_t* duration;
    const wchar_t* elapsed;
  };
  // For the largest input, 4294967295 ms is 4294967 whole seconds, which is 1193 hours (4294800 s)
  // and 167 s left over, shown as 02 minutes.
  const Case cases[] = {
      {0, L"0 秒", L"0 秒"},
      {59999, L"59 秒", L"59 秒"},
      {65000, L"1 分 05 秒", L"1 分钟"},
      {90000, L"1 分 30 秒", L"1 分钟"},
      {3599999, L"59 分 59 秒", L"59 分钟"},
      {3600000, L"1 小时 00 分", L"1 小时 00 分"},
      {3725000, L"1 小时 02 分", L"1 小时 02 分"},
      {UINT32_MAX, L"1193 小时 02 分", L"1193 小时 02 分"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_duration(c.ms), c.duration) << c.ms;
    EXPECT_EQ(format_elapsed(c.ms), c.elapsed) << c.ms;
  }
}

TEST(TextFormat, BytesCodesAndBlanks) {
  struct Size {
    uint64_t bytes;
    const wchar_t* text;
  };
  // The unit is chosen from the exact byte count before rounding, so 1048575, one byte short of a
  // megabyte, reads 1024 KB and not 1 MB. KB and MB are rounded to whole numbers (1536 / 1024 =
  // 1.5 gives 2), while GB keeps one decimal.
  for (const Size& s : {Size{0, L"0 B"}, Size{1023, L"1023 B"}, Size{1024, L"1 KB"}, Size{1536, L"2 KB"},
                        Size{1048575, L"1024 KB"}, Size{1048576, L"1 MB"}, Size{1073741823, L"1024 MB"},
                        Size{1610612736, L"1.5 GB"}, Size{UINT64_MAX, L"17179869184.0 GB"}}) {
    EXPECT_EQ(format_bytes(s.bytes), s.text) << s.bytes;
  }

  // Exactly nine digits are grouped in threes, after separators already present are dropped. Eight
  // digits or an address come back unchanged, and UTF-8 bytes are widened to UTF-16.
  EXPECT_EQ(device_code_text("123456789"), L"123 456 789");
  EXPECT_EQ(device_code_text("123-456 789"), L"123 456 789");
  EXPECT_EQ(device_code_text("12345678"), L"12345678");
  EXPECT_EQ(device_code_text("host:80"), L"host:80");
  EXPECT_EQ(device_code_text("\xE4\xB8\xAD"), L"中");

  // Only spaces and tabs at the ends count as blanks: the inner space and the line feed stay.
  EXPECT_EQ(trim_blanks(L" \t a b \t"), L"a b");
  EXPECT_EQ(trim_blanks(L"a\n"), L"a\n");
  EXPECT_EQ(trim_blanks(L" \t "), L"");
  EXPECT_EQ(trim_blanks(L""), L"");
  // Each ampersand is doubled on its own, so a pair becomes four.
  EXPECT_EQ(escape_ampersands(L"A&B && C"), L"A&&B &&&& C");
}

// Digits and dots alone must form a complete IPv4 address, so "12345" and "192.168.1" fail instead
// of passing as names. A port must lie in 1 to 65535, and spaces or tabs around the text are
// ignored.
TEST(TextFormat, HostAddresses) {
  struct Case {
    const wchar_t* text;
    bool ok;
  };
  const Case cases[] = {
      {L"server", true},         {L"192.168.1.10:8080", true}, {L"192.168.1", false},   {L"1.2.3.256", false},
      {L"12345", false},         {L"a.b:0", false},            {L"a.b:65535", true},    {L"a.b:65536", false},
      {L"a.b:123456", false},    {L"a.b:", false},             {L"a.b:8a", false},      {L":80", false},
      {L"example-.com", true},   {L"-a.com", false},           {L"a.com.", false},      {L"  a.com\t", true},
      {L"a_b.com", false},       {L"[::1]:80", false},         {L"1.2.3.4.5", false},   {L"1..3.4", false},
      {L"0001.2.3.4", false},    {L"10.0.0.1", true},          {L"例子.com", false},    {L"", false},
      {L"   ", false},           {L"1-2.3.4.5", false},
  };
  // PrintToString quotes and escapes the text, so a failing row made of blanks or tabs can still
  // be recognised.
  for (const Case& c : cases) EXPECT_EQ(is_host_address(c.text), c.ok) << testing::PrintToString(std::wstring(c.text));
  // The limit applies to the whole name and not to a single label: 253 letters without a dot pass,
  // 254 do not.
  EXPECT_TRUE(is_host_address(std::wstring(253, L'a')));
  EXPECT_FALSE(is_host_address(std::wstring(254, L'a')));
  EXPECT_FALSE(is_host_address(std::wstring(100000, L'a')));
}

// The first part picks the base label and "+totp" and "+os" add to it. An unknown base empties the
// whole label even when a known part follows, and matching is case-sensitive.
TEST(TextFormat, AuthorisationLabels) {
  struct Case {
    const char* kind;
    const wchar_t* label;
  };
  const Case cases[] = {
      {"reverse+totp+os", L"反向控制、验证码和 Windows 密码"},
      {"temp_totp", L"临时密码和验证码"},
      {"fixed_totp", L"固定密码和验证码"},
      {"fixed_code+totp+os", L"固定密码、验证码和 Windows 密码"},
      {"trusted+os", L"可信设备和 Windows 密码"},
      {"confirmed+totp", L"手动允许和验证码"},
      {"resumed", L"断线重连"},
      {"temp_code", L"临时密码"},
      {"unknown+totp", L""},
      {"", L""},
      {"Temp_code", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(auth_label(c.kind), c.label) << c.kind;
}

// A combination without a key has no label, even if modifiers are set.
TEST(TextFormat, KeyLabelsAndUnbreakableText) {
  const std::wstring ctrl_alt_left = key_combo_label({kModCtrl | kModAlt, VK_LEFT});
  EXPECT_EQ(ctrl_alt_left, L"Ctrl+Alt+←");
  EXPECT_EQ(key_combo_label({0, VK_UP}), L"↑");
  EXPECT_EQ(key_combo_label({kModShift, VK_DOWN}), L"Shift+↓");
  EXPECT_EQ(key_combo_label({kModWin, VK_RIGHT}), L"Win+→");
  EXPECT_EQ(key_combo_label({kModCtrl | kModAlt, 'F'}), L"Ctrl+Alt+F");
  EXPECT_EQ(key_combo_label({kModCtrl, 0}), L"");

  // Spaces become U+00A0 and U+2060 goes between neighbouring characters, so "a b" grows from 3
  // units to 5. A single character has no neighbour and gets no joiner.
  EXPECT_EQ(unbreakable_text(L"a b"), std::wstring(L"a\u2060\u00A0\u2060b"));
  EXPECT_EQ(unbreakable_text(L""), L"");
  EXPECT_EQ(unbreakable_text(L" "), L"\u00A0");
  // U+1F600 is the pair D83D DE00: no joiner between its halves.
  EXPECT_EQ(unbreakable_text(L"x\U0001F600y"), std::wstring(L"x\u2060\xD83D\xDE00\u2060y"));
  // A low half without its high half counts as a character of its own, so a joiner follows it.
  const std::wstring lone_low(1, static_cast<wchar_t>(0xDC00));
  EXPECT_EQ(unbreakable_text(lone_low + L"a"), lone_low + L"\u2060a");
}

TEST(TextFormat, TimeStampsAndTheLastInstant) {
  const SYSTEMTIME t = local(2024, 1, 5, 8, 3, 9);
  EXPECT_EQ(format_clock(instant(t)), L"2024-01-05 08:03:09");
  SYSTEMTIME back{};
  ASSERT_TRUE(local_time_of(instant(t), &back));
  EXPECT_EQ(back.wHour, 8);

  // Zero is refused as a time, and kLastInstantMs is the last value accepted: one more fails here,
  // while the value itself still formats below. The formatters turn a refused instant into empty
  // text.
  EXPECT_FALSE(local_time_of(0, &back));
  EXPECT_FALSE(local_time_of(kLastInstantMs + 1, &back));
  EXPECT_FALSE(local_time_of(UINT64_MAX, &back));
  EXPECT_EQ(format_clock(0), L"");
  EXPECT_EQ(format_day(UINT64_MAX), L"");
  EXPECT_EQ(format_date_time(0), L"");
  EXPECT_EQ(format_date_time(kLastInstantMs + 1), L"");
  EXPECT_FALSE(format_clock(kLastInstantMs).empty());

  EXPECT_EQ(fill_date_args(L"%1/%2 %3", 5, 4, L"周四"), L"5/4 周四");
  // A null weekday fills %3 with nothing, so the placeholder does not show.
  EXPECT_EQ(fill_date_args(L"%1/%2%3", 5, 4, nullptr), L"5/4");
  EXPECT_EQ(fill_arg(L"%1年%2", 2023, L"x"), L"2023年x");
}

// Labels go by calendar day and not by elapsed hours: midnight on 6 March is 34 hours before this
// "now" and is still yesterday.
TEST(TextFormat, DayLabelsAgainstTheClock) {
  const SYSTEMTIME now = local(2024, 3, 7, 10, 0);
  struct Case {
    SYSTEMTIME when;
    const wchar_t* day;
    const wchar_t* date;
  };
  // A later time on the same day is still today, but tomorrow gets a plain date. Another year adds
  // the year, and format_day then drops the time.
  const Case cases[] = {
      {local(2024, 3, 7, 9, 5), L"今天 09:05", L"今天"},
      {local(2024, 3, 7, 23, 59), L"今天 23:59", L"今天"},
      {local(2024, 3, 6, 23, 59), L"昨天 23:59", L"昨天"},
      {local(2024, 3, 6, 0, 0), L"昨天 00:00", L"昨天"},
      {local(2024, 3, 5, 23, 59), L"03-05 23:59", L"3月5日 周二"},
      {local(2024, 3, 8, 1, 2), L"03-08 01:02", L"3月8日 周五"},
      {local(2023, 11, 30, 12, 0), L"2023-11-30", L"2023年11月30日 周四"},
      {local(2023, 5, 4, 12, 0), L"2023-05-04", L"2023年5月4日 周四"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_day(instant(c.when), now), c.day) << testing::PrintToString(std::wstring(c.day));
    EXPECT_EQ(format_date_time(instant(c.when), now), c.date) << testing::PrintToString(std::wstring(c.date));
  }
  // Yesterday across the new year is still yesterday.
  const SYSTEMTIME new_year = local(2024, 1, 1, 0, 30);
  EXPECT_EQ(format_day(instant(local(2023, 12, 31, 23, 0)), new_year), L"昨天 23:00");
  // 30 December is two days back, so the yesterday rule no longer applies and the date shows its
  // year.
  EXPECT_EQ(format_date_time(instant(local(2023, 12, 30, 23, 0)), new_year), L"2023年12月30日 周六");

  // With the real clock, this very moment is today.
  EXPECT_EQ(format_date_time(static_cast<uint64_t>(wall_ms())), L"今天");
}

}  // namespace
}  // namespace kelvaron
