// The chat's text rules: cleaning, links and day labels (TZ pinned to UTC+8).
#include <gtest/gtest.h>

#include "ChatTesting.h"
#include "app/host/ChatText.h"

namespace {

using kelvaron::clean_chat_text;

// Checks the chat's text functions against fixed inputs, without opening a window. Cleaning is
// compared as whole strings, links as spans cut back out of the text they were found in, and day
// labels against a fixed "now" of 09:00 local time. Table cases report their name or text on
// failure.
TEST(ChatText, CleaningKeepsWhatCanBeShown) {
  struct Case {
    const char* name;
    std::wstring in;
    std::wstring out;
  };
  const Case cases[] = {
      {"five breaks show three", L"a\n\n\n\n\nb", L"a\n\n\nb"},
      {"CR LF is one break", L"a\r\nb", L"a\nb"},
      {"separators are breaks", L"a\u2028b\u2029c", L"a\nb\nc"},
      {"blank only", L" \t\r\n\u3000 ", L""},
      {"two of four marks", L"e\u0301\u0301\u0301\u0301x", L"e\u0301\u0301x"},
      {"joined emoji", L"\U0001F468\u200D\U0001F469", L"\U0001F468\u200D\U0001F469"},
      {"override, zero width space, BOM", L"a\u202Eb\u200Bc\uFEFFd", L"abcd"},
      {"tag characters", L"flag\U000E0067\U000E007F", L"flag"},
      {"lone surrogates", std::wstring(L"a") + wchar_t(0xD800) + L"b" + wchar_t(0xDC00), L"ab"},
      {"controls but TAB", L"a\x01\x7F\x9F\tb", L"a\tb"},
      {"a break resets the marks", L"e\u0301\u0301\n\u0301", L"e\u0301\u0301\n\u0301"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_chat_text(c.in), c.out) << c.name;
  EXPECT_EQ(clean_chat_text(std::wstring(100000, L'\u200B')), L"") << "a text of format characters only";
  // Cleaning sets no length limit at this size: all 100000 letters stay.
  EXPECT_EQ(clean_chat_text(std::wstring(100000, L'x')).size(), 100000u);
}

// A link may start after 中 but not directly after a Latin letter or digit, the scheme matches in
// either letter case, and a scheme with nothing behind it is no link.
TEST(ChatText, LinksEndBeforeTrailingPunctuation) {
  struct Case {
    std::wstring text;
    std::vector<std::wstring> links;
  };
  const Case cases[] = {
      {L"see https://a.example/x.", {L"https://a.example/x"}},
      {L"(http://b.example/p?q=1)", {L"http://b.example/p?q=1"}},
      {L"xhttps://c.example", {}},
      {L"9http://c.example", {}},
      {L"https://", {}},
      {L"HTTPS://UP.EXAMPLE and http://two", {L"HTTPS://UP.EXAMPLE", L"http://two"}},
      {L"中https://d.example\"quoted", {L"https://d.example"}},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> got;
    for (const kelvaron::ChatLink& l : kelvaron::find_chat_links(c.text)) got.push_back(c.text.substr(l.start, l.length));
    EXPECT_EQ(got, c.links) << testing::PrintToString(c.text);
  }
}

TEST(ChatText, DayLabelsAndTimes) {
  const int64_t day = 86400000;
  const int64_t now = chattest::kMorning;
  EXPECT_EQ(kelvaron::day_label(now - 3600000, now), L"今天");
  EXPECT_EQ(kelvaron::day_label(now - day, now), L"昨天");
  // 40 days before 10 March is 29 January of the same year, so the year is left out; 400 days back
  // falls in 2025 and the label names it.
  EXPECT_EQ(kelvaron::day_label(now - 40 * day, now), L"1月29日");
  EXPECT_EQ(kelvaron::day_label(now - 400 * day, now), L"2025年2月3日");
  // 00:30 local is still the same day as 23:30 local the day before plus one.
  EXPECT_EQ(kelvaron::day_number(now - 9 * 3600000 + 1800000) - kelvaron::day_number(now - 9 * 3600000 - 1800000), 1);
  EXPECT_EQ(kelvaron::chat_time_text(now), L"09:00");
}

}  // namespace
