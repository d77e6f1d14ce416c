#include <gtest/gtest.h>

#include "core/api/AccountText.h"

using namespace kelvaron;

namespace {

std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

TEST(AccountText, EmailAddresses) {
  std::string checked;
  ASSERT_TRUE(is_valid_email(" \t User.Name@Example.COM \r\n", &checked));
  EXPECT_EQ(checked, "user.name@example.com");
  EXPECT_TRUE(is_valid_email("a@b.c.", nullptr)) << "a dot at the end after an earlier dot";
  EXPECT_TRUE(is_valid_email(repeat("a", 250) + "@b.c"));  // 254 characters

  struct Case {
    std::string text;
    const char* why;
  };
  const Case invalid[] = {
      {"@example.com", "begins with @"},
      {"a@b@example.com", "two @"},
      {"a@.example.com", "domain begins with ."},
      {"abc@example.", "single . as the domain's last character"},
      {"abc@exa..mple.com", "domain contains .."},
      {"abc@localhost", "no . in the domain"},
      {"a b@example.com", "a space inside"},
      {"\xC3\xA4@example.com", "non-ASCII inside"},
      {"a@b.", "4 characters"},
      {repeat("a", 251) + "@b.c", "255 characters"},
      {" \v a@b.cd", "only space, tab, LF and CR are trimmed"},
  };
  for (const Case& c : invalid) {
    std::string out = "untouched";
    EXPECT_FALSE(is_valid_email(c.text, &out)) << c.why;
    EXPECT_EQ(out, "untouched") << c.why;
  }
}

TEST(AccountText, DisplayTextIsCleanedAndCapped) {
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  const Case cases[] = {
      {"  A\xC2\xA0\xC2\xA0" "B\xE2\x80\x8B C  ", "A B C", "no-break spaces, a zero-width space, outer blanks"},
      {repeat("x", 100), repeat("x", 64), "at most 64 characters"},
      {repeat("x", 63) + " y", repeat("x", 63), "a space never takes the 64th place"},
      {repeat("\xE4\xB8\xAD", 70), repeat("\xE4\xB8\xAD", 64), "characters, not bytes"},
      {"a\xFF" "b\xC0\xAF" "c\xED\xA0\x80" "d\xF4\x90\x80\x80" "e\xE4\xB8", "abcde",
       "a stray byte, an overlong form, a surrogate, above U+10FFFF, a cut sequence"},
      {"a\tb\nc\x1B[31md", "a b c[31md", "controls: white space becomes a space, others go"},
      {"\xE2\x80\xAE" "evil\xEF\xBB\xBF\xEE\x80\x80", "evil", "direction override, BOM, private use"},
      {"a \xE2\x80\x8B b", "a b", "an invisible character between spaces keeps one space"},
      {"", "", "empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_display_text(c.in), c.out) << c.why;
}

TEST(AccountText, NicknameCheckIsStrict) {
  std::string cleaned;
  size_t count = 99;
  ASSERT_TRUE(check_nickname("  two  words ", &cleaned, &count));
  EXPECT_EQ(cleaned, "two words");
  EXPECT_EQ(count, 9u);

  ASSERT_TRUE(check_nickname("\xE5\xB0\x8F\xE6\x98\x8E\xE3\x80\x80\xE5\x90\x8C\xE5\xAD\xA6", &cleaned, &count));
  EXPECT_EQ(cleaned, "\xE5\xB0\x8F\xE6\x98\x8E \xE5\x90\x8C\xE5\xAD\xA6");  // ideographic space collapsed
  EXPECT_EQ(count, 5u);

  ASSERT_TRUE(check_nickname(repeat("n", 30), &cleaned, &count));
  EXPECT_EQ(count, 30u) << "no cap: the caller compares the count";

  ASSERT_TRUE(check_nickname(" \t ", &cleaned, &count));
  EXPECT_EQ(cleaned, "");
  EXPECT_EQ(count, 0u);

  for (const std::string bad : {"a\xE2\x80\x8B" "b", "a\xEE\x80\x80", "a\xFF", "a\xC0\xAF", "a\x07"}) {
    EXPECT_FALSE(check_nickname(bad, &cleaned, &count)) << bad;
  }
}

TEST(AccountText, UtcTimestamps) {
  struct Case {
    const char* text;
    int64_t seconds;
  };
  // Values from Python's calendar.timegm.
  const Case good[] = {
      {"2024-02-29T12:00:00Z", 1709208000},
      {"2024-01-01 08:00:00.123+08:00", 1704067200},
      {"2024-01-01t00:00:00z", 1704067200},
      {"2000-02-29T23:59:60Z", 951868800},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T19:00:00.5-05:30", 1709253000},
      {"2099-12-31T23:59:59+23:59", 4102358459},
  };
  for (const Case& c : good) {
    int64_t out = 0;
    ASSERT_TRUE(parse_utc_timestamp(c.text, &out)) << c.text;
    EXPECT_EQ(out, c.seconds) << c.text;
  }
  for (const char* bad : {"2023-02-29T12:00:00Z", "2024-01-01T12:00:00", "2024-01-01T12:00:00.Z",
                          "2024-01-01T24:00:00Z", "2024-01-01T12:00:00+0800", "2024-01-01T12:00:00+24:00",
                          "2024-01-01T12:60:00Z", "2024-13-01T12:00:00Z", "2024-00-10T12:00:00Z",
                          "2024-04-31T12:00:00Z", "2100-02-29T12:00:00Z", "2024-01-01X12:00:00Z",
                          "2024-01-01T12:00:00Zjunk", "2024-1-01T12:00:00Z", ""}) {
    int64_t out = 7;
    EXPECT_FALSE(parse_utc_timestamp(bad, &out)) << bad;
    EXPECT_EQ(out, 7) << bad;
  }
}
