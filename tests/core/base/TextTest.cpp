/*
 * Checks the text helpers by tables of input and expected result: placeholder filling, UTF-8 and
 * UTF-16 conversion, host and port parsing, device codes, invitations and terminal key sequences,
 * with the clocks and the environment lookup beside them. Many cases fix what happens on refusal:
 * whether an output is left as it was and whether a null output is accepted. The invitation tests
 * work as a pair, as text from invitation_text is fed back to parse_invitation.
 */
#include <gtest/gtest.h>

#include "core/base/Text.h"

using namespace kelvaron;

namespace {

const std::string kCode = "\xE8\xAE\xBE\xE5\xA4\x87\xE4\xBB\xA3\xE7\xA0\x81";  // 设备代码
const std::string kPw = "\xE5\xAF\x86\xE7\xA0\x81";                            // 密码
const std::string kColon = "\xEF\xBC\x9A";                                     // ：

// A placeholder is a percent sign and one digit from 1 up, so %12 is %1 followed by a 2. One
// without an argument stays as written, and filled-in text is not scanned again: the argument %2
// comes out as %2 although a second argument exists. %%1 is a plain percent sign followed by a
// filled %1.
TEST(FormatText, FillsPlaceholdersByTheRules) {
  struct Case {
    std::wstring templ;
    std::vector<std::wstring> args;
    std::wstring expected;
  } cases[] = {
      {L"%1 of %2", {L"a"}, L"a of %2"},
      {L"100%", {L"x"}, L"100%"},
      {L"%%1", {L"x"}, L"%x"},
      {L"%1", {L"%2", L"y"}, L"%2"},
      {L"%0 %1", {L"a"}, L"%0 a"},
      {L"%12", {L"a"}, L"a2"},
      {L"%2-%1", {L"a", L"b"}, L"b-a"},
      {L"", {L"a"}, L""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_text(c.templ, c.args.data(), c.args.size()), c.expected) << c.templ.c_str();
}

TEST(FormatText, ProductNameFillsOnlyTheFirstPlaceholder) {
  EXPECT_EQ(with_product_name(L"%1 %2"), L"\u6F84\u96BC %2");
}

TEST(Utf, ConversionsStopAtNulAndReplaceInvalidInput) {
  EXPECT_EQ(utf8_to_wide(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(utf8_to_wide("a\xFF" "b"), L"a\uFFFD" L"b");
  EXPECT_EQ(utf8_to_wide(""), L"");
  EXPECT_EQ(wide_to_utf8(L"\u6F84\u96BC"), "\xE6\xBE\x84\xE9\x9A\xBC");
  // An unpaired surrogate has no UTF-8 form, so it comes out as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(wide_to_utf8(std::wstring(L"x\xD800y")), "x\xEF\xBF\xBDy");
  EXPECT_EQ(utf8_to_wide(wide_to_utf8(L"Kelvaron \u8FDC\u7A0B")), L"Kelvaron \u8FDC\u7A0B");
}

TEST(Clocks, WallClockIsUnixMillisecondsAndMonotonicClockAdvances) {
  SYSTEMTIME st;
  GetSystemTime(&st);
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  // A FILETIME counts 100 ns steps from 1601; taking off the distance to 1970 and dividing by
  // 10000 gives Unix milliseconds.
  const int64_t expected = ((static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - 116444736000000000LL) / 10000;
  EXPECT_NEAR(static_cast<double>(wall_ms()), static_cast<double>(expected), 5000.0);
  const int64_t a = now_ms();
  Sleep(20);
  // Only 10 of the 20 ms slept are demanded, which leaves room for a coarse clock.
  EXPECT_GE(now_ms(), a + 10);
}

TEST(GetEnv, ReadsEachCallAndGivesEmptyForUnset) {
  SetEnvironmentVariableA("KELVARON_TEST_SWITCH", "one");
  EXPECT_EQ(get_env("KELVARON_TEST_SWITCH"), "one");
  SetEnvironmentVariableA("KELVARON_TEST_SWITCH", "two");
  EXPECT_EQ(get_env("KELVARON_TEST_SWITCH"), "two");
  SetEnvironmentVariableA("KELVARON_TEST_SWITCH", nullptr);
  EXPECT_EQ(get_env("KELVARON_TEST_SWITCH"), "");
}

TEST(ParseHostPort, Table) {
  struct Case {
    std::string text;
    bool ok;
    ResolveError error;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"  relay.example.test:443 \t", true, ResolveError::None, "relay.example.test", 443},
      {"[::1]:8080", true, ResolveError::None, "::1", 8080},
      {"[::1]", true, ResolveError::None, "::1", 7443},
      {"10.0.0.5", true, ResolveError::None, "10.0.0.5", 7443},
      {"host:65535", true, ResolveError::None, "host", 65535},
      {"::1", false, ResolveError::BadAddress, "", 0},
      {"host:", false, ResolveError::BadAddress, "", 0},
      {":80", false, ResolveError::BadAddress, "", 0},
      {"[]:80", false, ResolveError::BadAddress, "", 0},
      {"[::1", false, ResolveError::BadAddress, "", 0},
      {"[::1]x", false, ResolveError::BadAddress, "", 0},
      {"host:0", false, ResolveError::BadPort, "", 0},
      {"host:65536", false, ResolveError::BadPort, "", 0},
      {"host:80x", false, ResolveError::BadPort, "", 0},
      {"host:-1", false, ResolveError::BadPort, "", 0},
      {"", false, ResolveError::NoCode, "", 0},
      {" \t\r\n", false, ResolveError::NoCode, "", 0},
  };
  for (const Case& c : cases) {
    // Both outputs start with values no case expects, so a success must write None and the
    // endpoint, and a refusal must set the error but leave the host alone. The last argument of
    // the call, 7443, is the port used when the text names none.
    Endpoint ep{"unchanged", 1};
    ResolveError error = ResolveError::RelayRefused;
    EXPECT_EQ(parse_host_port(c.text, &ep, &error, 7443), c.ok) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    if (c.ok) {
      EXPECT_EQ(ep.host, c.host) << c.text;
      EXPECT_EQ(ep.port, c.port) << c.text;
    } else {
      EXPECT_EQ(ep.host, "unchanged") << c.text;
    }
  }
  ResolveError error = ResolveError::None;
  // Good text with nowhere to put the result is still refused.
  EXPECT_FALSE(parse_host_port("host:1", nullptr, &error, 1));
  EXPECT_EQ(error, ResolveError::BadAddress);
}

TEST(DeviceCode, NormalizeAndFormat) {
  struct Case {
    std::string text;
    bool ok;
    std::string code;
  } cases[] = {
      {"123 456-789", true, "123456789"}, {"\t123456789", true, "123456789"}, {"123.456.789", false, ""},
      {"1234567890", false, ""},          {"12345678", false, ""},            {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string out = "keep";
    EXPECT_EQ(normalize_device_code(c.text, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.code : "keep") << c.text;
  }
  // Here a null output is allowed, so the call can serve as a mere check.
  EXPECT_TRUE(normalize_device_code("987654321", nullptr));
  EXPECT_EQ(format_device_code("123456789"), "123 456 789");
  EXPECT_EQ(format_device_code("12345"), "12345");
}

TEST(Invitation, TextHasTheThreeLines) {
  const std::string product = "\xE6\xBE\x84\xE9\x9A\xBC Kelvaron";
  EXPECT_EQ(invitation_text(product, "123456789", "ab12cd"),
            "\xE3\x80\x90" + product + "\xE3\x80\x91\xE9\x82\x80\xE8\xAF\xB7\xE4\xBD\xA0\xE8\xBF\x9C\xE7\xA8\x8B"
            "\xE5\x8D\x8F\xE5\x8A\xA9\xE6\x88\x91\xE7\x9A\x84\xE7\x94\xB5\xE8\x84\x91\n" + kCode + kColon +
            "123 456 789\n" + kPw + kColon + "ab12cd");
  const std::string no_pw = invitation_text(product, "12-34", "");
  EXPECT_NE(no_pw.find(kCode + kColon + "12-34\n"), std::string::npos);
  // Without a password the last line has no colon after the password label, so parsing such an
  // invitation gives an empty password, as the table below checks.
  EXPECT_EQ(no_pw.substr(no_pw.rfind('\n') + 1),
            kPw + "\xE6\x88\x91\xE5\x8F\xA6\xE5\xA4\x96\xE5\x91\x8A\xE8\xAF\x89\xE4\xBD\xA0");
}

TEST(Invitation, ParseTable) {
  const std::string product = "\xE6\xBE\x84\xE9\x9A\xBC Kelvaron";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string code;
    std::string password;
  } cases[] = {
      {"labelled", kCode + kColon + "123 456 789\n" + kPw + kColon + "ab12cd", true, "123456789", "ab12cd"},
      {"round trip", invitation_text(product, "111222333", "Pw#9"), true, "111222333", "Pw#9"},
      {"no password", invitation_text(product, "111222333", ""), true, "111222333", ""},
      {"bare code without marker", "call me: 123456789", false, "", ""},
      {"ten digits", "kelvaron 1234567890", false, "", ""},
      {"upper-case word and password label", "KELVARON code 123-456-789 PASSWORD: abcd", true, "123456789", "abcd"},
      {"password too short", "kelvaron 123456789 password: abc", true, "123456789", ""},
      {"password too long", "kelvaron 123456789 password: " + std::string(33, 'x'), true, "123456789", ""},
      {"password of 32", "kelvaron 123456789 password: " + std::string(32, 'y'), true, "123456789", std::string(32, 'y')},
      {"password needs a colon", "kelvaron 123456789 password abcd", true, "123456789", ""},
      {"labelled beats an earlier number", "kelvaron 555 " + kCode + ":987 654 321", true, "987654321", ""},
      {"double separator is no code", "kelvaron 123  456 789", false, "", ""},
      {"later run is found", "kelvaron 12 then 123456789", true, "123456789", ""},
      {"empty", "", false, "", ""},
      {"too long", "kelvaron 123456789" + std::string(2000, ' '), false, "", ""},
  };
  // A number counts as a code only with nine digits, single separators between them, and a label
  // or the marker word in the text. A bad password does not spoil the code: lengths 4 and 32 are
  // taken, while 3 and 33 leave the password empty and the call still succeeds. The last case is
  // 18 characters plus 2000 spaces, refused for its length although the code in it is good.
  for (const Case& c : cases) {
    Invitation inv;
    EXPECT_EQ(parse_invitation(c.text, &inv), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(inv.code, c.code) << c.name;
      EXPECT_EQ(inv.password, c.password) << c.name;
    }
  }
  EXPECT_FALSE(parse_invitation("kelvaron 123456789", nullptr));
}

// A modifier other than 0 is written as the second parameter, and the mode then makes no
// difference; without one, the mode chooses between ESC O and ESC [.
TEST(TerminalKeys, SequencesByModifierAndMode) {
  EXPECT_EQ(terminal_key_sequence('A', 5, true), "\033[1;5A");
  EXPECT_EQ(terminal_key_sequence('A', 5, false), "\033[1;5A");
  EXPECT_EQ(terminal_key_sequence('A', 0, true), "\033OA");
  EXPECT_EQ(terminal_key_sequence('A', 0, false), "\033[A");
  EXPECT_EQ(terminal_key_sequence('H', 2, false), "\033[1;2H");
}

}  // namespace
