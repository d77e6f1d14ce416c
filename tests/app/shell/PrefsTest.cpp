/*
 * Pins down how preferences map to the registry and how stored values are read back. A name splits
 * into a subkey and a value name under the current root; integers are written as REG_DWORD, texts
 * and booleans as REG_SZ. Most tests redirect the root with a scope, then plant values directly in
 * the registry so that reading is tested apart from writing. Reads that fail leave the output text
 * alone, which the tests detect with a marker string.
 */
#include "app/shell/Prefs.h"

#include <climits>

#include "core/base/Text.h"
#include "support/PrefRootScope.h"

namespace kelvaron {
namespace {

// Writes one value straight into the registry, bypassing the store.
void put_raw(const std::wstring& key, const std::wstring& value, DWORD type, const void* data, DWORD bytes) {
  // RegSetKeyValueW creates missing subkeys, so callers need no setup. The assertion returns only
  // from this helper: the calling test is marked as failed but goes on.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), type, data, bytes), ERROR_SUCCESS);
}

void put_text(const std::wstring& key, const std::wstring& value, DWORD type, const std::wstring& text) {
  // The registry takes sizes in bytes, and the extra character is the terminator.
  put_raw(key, value, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

TEST(PrefKeyPath, GroupsBecomeSubkeysOfTheProfileRoot) {
  // The root is a global that pref_key_path builds on. It is restored by hand at the end, so use
  // only EXPECT checks in between: a failing ASSERT would return early and leave the changed root
  // to later tests.
  const std::wstring saved = pref_root;
  pref_root = pref_root_for(L"p");
  struct Case {
    const char* name;
    const wchar_t* key;
    const wchar_t* value;
  };
  // The last slash divides key from value: "a/b/c" gives the subkey a\b and the value c, and a
  // name without a slash lands directly in the root. Names are UTF-8 and come out as wide text.
  const Case cases[] = {
      {"devices/view", L"Software\\Kelvaron\\Kelvaron-p\\devices", L"view"},
      {"a/b/c", L"Software\\Kelvaron\\Kelvaron-p\\a\\b", L"c"},
      {"plain", L"Software\\Kelvaron\\Kelvaron-p", L"plain"},
      {"\xE7\xAA\x97/\xE5\x80\xBC", L"Software\\Kelvaron\\Kelvaron-p\\窗", L"值"},
  };
  for (const Case& c : cases) {
    std::wstring key, value;
    pref_key_path(c.name, &key, &value);
    EXPECT_EQ(key, c.key) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  pref_root = saved;
  EXPECT_EQ(pref_root_for(L""), L"Software\\Kelvaron\\Kelvaron");
}

TEST(Prefs, WritesLandWhereTheNameSays) {
  kvtest::PrefRootScope scope;
  pref_set_int("devices/view", 3);
  pref_set_text("a/b/c", L"深色 dark");
  pref_set_bool("plain", true);

  DWORD number = 0, bytes = sizeof(number);
  // The type filter makes this call fail unless the number was stored as a REG_DWORD.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, (scope.root() + L"\\devices").c_str(), L"view", RRF_RT_REG_DWORD, nullptr,
                         &number, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(number, 3u);

  wchar_t text[64] = {};
  bytes = sizeof(text);
  DWORD type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, (scope.root() + L"\\a\\b").c_str(), L"c", RRF_RT_ANY, &type, text, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_STREQ(text, L"深色 dark");
  // Seven characters and the terminator make 8, or 16 bytes.
  EXPECT_EQ(bytes, 8u * sizeof(wchar_t));  // terminator counted

  bytes = sizeof(text);
  // The size is reset because the call before overwrote it with the 16 bytes it returned; left so,
  // it would understate the buffer.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, scope.root().c_str(), L"plain", RRF_RT_ANY, &type, text, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_STREQ(text, L"true");
  pref_set_bool("plain", false);
  std::wstring read;
  ASSERT_TRUE(pref_get("plain", &read));
  EXPECT_EQ(read, L"false");

  // Each call goes to the registry: a change made behind the store's back shows.
  put_text(scope.root() + L"\\a\\b", L"c", REG_SZ, L"light");
  ASSERT_TRUE(pref_get("a/b/c", &read));
  EXPECT_EQ(read, L"light");
}

TEST(Prefs, ReadsTextNumbersAndBoolsByTheirRules) {
  kvtest::PrefRootScope scope;
  const std::wstring key = scope.root() + L"\\g";
  struct Case {
    const wchar_t* stored;  // REG_SZ text; null: no value
    bool read;
    int as_int;             // with default 42
    int as_bool;            // -1: the default (checked both ways)
  };
  // Numbers may have leading spaces and a sign, but anything after the digits rejects the whole
  // text, so "5 " gives the default 42. Numbers too large for an int clamp to its limits. Booleans
  // match only true, 1, false and 0 exactly, without spaces or other letter case.
  const Case cases[] = {
      {nullptr, false, 42, -1},
      {L"5", true, 5, -1},
      {L" 5", true, 5, -1},
      {L"5 ", true, 42, -1},
      {L"-12", true, -12, -1},
      {L"+7", true, 7, -1},
      {L"", true, 42, -1},
      {L"-", true, 42, -1},
      {L"12abc", true, 42, -1},
      {L"99999999999", true, INT_MAX, -1},
      {L"-99999999999", true, INT_MIN, -1},
      {L"true", true, 42, 1},
      {L"1", true, 1, 1},
      {L"false", true, 42, 0},
      {L"0", true, 0, 0},
      {L"True", true, 42, -1},
      {L"FALSE", true, 42, -1},
      {L"2", true, 2, -1},
      {L"yes", true, 42, -1},
      {L"true ", true, 42, -1},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "g/v" + std::to_string(i++);
    // Each row has its own value name, such as g/v3, so no text leaks from one row to the next.
    // The first two characters are cut because the key already includes the group g.
    if (c.stored != nullptr) put_text(key, utf8_to_wide(name.substr(2)), REG_SZ, c.stored);
    std::wstring text = L"untouched";
    EXPECT_EQ(pref_get(name, &text), c.read) << name;
    EXPECT_EQ(text, c.read ? std::wstring(c.stored) : L"untouched") << name;
    EXPECT_EQ(pref_get_int(name, 42), c.as_int) << name;
    // A text that is no boolean must return whichever default it is given, so both are tried.
    if (c.as_bool < 0) {
      EXPECT_TRUE(pref_get_bool(name, true)) << name;
      EXPECT_FALSE(pref_get_bool(name, false)) << name;
    } else {
      // The default passed in is the opposite of the expected answer, so falling back to it would
      // fail the check.
      EXPECT_EQ(pref_get_bool(name, c.as_bool == 0), c.as_bool == 1) << name;
    }
  }
}

TEST(Prefs, DwordsReadAsSignedNumbers) {
  kvtest::PrefRootScope scope;
  struct Case {
    DWORD stored;
    const wchar_t* text;
    int as_bool;  // -1: the default
  };
  // The stored bits read as a signed number: 0xFFFFFFFF gives "-1" and 0x80000000 the smallest
  // int. Only 0 and 1 count as booleans; other nonzero numbers are not taken as true.
  const Case cases[] = {{0xFFFFFFFFu, L"-1", -1}, {0, L"0", 0}, {1, L"1", 1}, {7, L"7", -1}, {0x80000000u, L"-2147483648", -1}};
  for (const Case& c : cases) {
    pref_set_int("n/v", static_cast<int32_t>(c.stored));
    std::wstring text;
    ASSERT_TRUE(pref_get("n/v", &text));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(pref_get_int("n/v", 42), static_cast<int32_t>(c.stored));
    if (c.as_bool < 0) {
      EXPECT_TRUE(pref_get_bool("n/v", true));
      EXPECT_FALSE(pref_get_bool("n/v", false));
    } else {
      EXPECT_EQ(pref_get_bool("n/v", c.as_bool == 0), c.as_bool == 1);
    }
  }
}

TEST(Prefs, OtherTypesReadAsMissing) {
  kvtest::PrefRootScope scope;
  const std::wstring key = scope.root() + L"\\t";
  put_text(key, L"expand", REG_EXPAND_SZ, L"%SystemRoot%\\x");
  // The literal's own terminator follows the written one, giving the two nulls that end a
  // REG_MULTI_SZ list.
  const wchar_t multi[] = L"a\0b\0";
  put_raw(key, L"multi", REG_MULTI_SZ, multi, sizeof(multi));
  // These four bytes would read as the text "5" in UTF-16, so getting the default 42 shows that
  // the type was checked, not the content.
  const uint8_t raw[] = {'5', 0, 0, 0};
  put_raw(key, L"binary", REG_BINARY, raw, sizeof(raw));
  const uint64_t wide_number = 5;
  put_raw(key, L"qword", REG_QWORD, &wide_number, sizeof(wide_number));
  for (const char* name : {"t/expand", "t/multi", "t/binary", "t/qword"}) {
    std::wstring text = L"untouched";
    EXPECT_FALSE(pref_get(name, &text)) << name;
    EXPECT_EQ(text, L"untouched") << name;
    EXPECT_EQ(pref_get_int(name, 42), 42) << name;
    EXPECT_TRUE(pref_get_bool(name, true)) << name;
  }
}

TEST(Prefs, OddStringsReadNoFurtherThanTheirData) {
  kvtest::PrefRootScope scope;
  const std::wstring key = scope.root() + L"\\s";
  // Six bytes without a terminator: the reader has to stop at the stored size.
  put_raw(key, L"unterminated", REG_SZ, L"abc", 3 * sizeof(wchar_t));
  const wchar_t inner[] = L"ab\0cd";
  // All 12 bytes are stored, with a null in the middle; reading ends there and gives "ab".
  put_raw(key, L"inner", REG_SZ, inner, sizeof(inner));
  put_raw(key, L"odd", REG_SZ, L"xy", 5);  // half a character at the end
  // A value with no data still exists, so it reads successfully as an empty text and not as
  // missing.
  put_raw(key, L"empty", REG_SZ, nullptr, 0);

  std::wstring text;
  ASSERT_TRUE(pref_get("s/unterminated", &text));
  EXPECT_EQ(text, L"abc");
  ASSERT_TRUE(pref_get("s/inner", &text));
  EXPECT_EQ(text, L"ab");
  ASSERT_TRUE(pref_get("s/odd", &text));
  // What becomes of the spare byte is left open: the two whole characters must be right, and at
  // most one more may follow.
  EXPECT_EQ(text.substr(0, 2), L"xy");
  EXPECT_LE(text.size(), 3u);
  ASSERT_TRUE(pref_get("s/empty", &text));
  EXPECT_EQ(text, L"");

  // The largest text kept, and one character more.
  const std::wstring big(kMaxRegistryPrefBytes / sizeof(wchar_t) - 1, L'x');
  // With its terminator this text fills exactly kMaxRegistryPrefBytes; one more character takes it
  // two bytes over, and then it reads as missing and is not cut short.
  put_text(key, L"big", REG_SZ, big);
  ASSERT_TRUE(pref_get("s/big", &text));
  EXPECT_EQ(text.size(), big.size());
  put_text(key, L"bigger", REG_SZ, big + L"y");
  // The marker is set again because the successful read above has just filled the text.
  text = L"untouched";
  EXPECT_FALSE(pref_get("s/bigger", &text));
  EXPECT_EQ(text, L"untouched");
}

}  // namespace
}  // namespace kelvaron
