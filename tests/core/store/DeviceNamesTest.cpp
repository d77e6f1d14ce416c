/*
 * Tests the text rules for device names, which need no files or shared state: matching a search
 * filter, comparing two names, sorting a new name into kinds, and making a name fit for a shortcut
 * file. The comparisons follow Windows' ideas of case and width, so full-width letters count as
 * their plain forms, and DOS names such as CON are kept out of file names.
 */
#include <gtest/gtest.h>

#include "core/store/DeviceNames.h"

using namespace kelvaron;

namespace {

TEST(DeviceNamesTest, FilterMatchesNameWordsAndCodeDigits) {
  struct Case {
    const wchar_t* filter;
    const wchar_t* name;
    bool matches;
  } cases[] = {
      {L"", L"Office", true},
      {L" -\u3000", L"Office", true},
      {L"123 456", L"Office", true},       // digits split into groups, found in the code
      {L"456-789", L"Office", true},
      {L"999", L"Office", false},
      {L"office pc", L"My Office PC", true},
      {L"OFFICE mac", L"My Office PC", false},  // every word is needed
      {L"office 789", L"My Office PC", true},   // a word may come from the code
      {L"\u00C4rzte", L"\u00E4rzte", true},     // Windows' lower-casing, not only ASCII
      {L"\u529E\u516C\u5BA4\u3000pc", L"\u529E\u516C\u5BA4 PC", true},
  };
  // The code is the same for all cases. "456-789" matches because its digits join to 456789, which
  // occurs in 123456789, while a filter of separators alone matches every name.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.filter);
    EXPECT_EQ(name_matches(c.filter, c.name, "123456789"), c.matches);
  }
}

TEST(DeviceNamesTest, SameNameIgnoresWidthCaseAndSurroundingBlanks) {
  // The ideographic space and the no-break space are trimmed like ordinary blanks, and the letters
  // are full-width forms.
  EXPECT_TRUE(same_name(L"  Alpha\t", L"\u3000\uFF41\uFF4C\uFF50\uFF48\uFF41\u00A0"));
  EXPECT_TRUE(same_name(L"Cafe", L"caf\u00E9"));  // non-spacing marks ignored
  EXPECT_FALSE(same_name(L"PC", L"PC2"));
  // Blank names are never the same, so two unnamed devices do not count as duplicates.
  EXPECT_FALSE(same_name(L" ", L" "));
  EXPECT_FALSE(same_name(std::wstring(), L"x"));
}

TEST(DeviceNamesTest, NameKinds) {
  const std::vector<std::wstring> others = {L"Laptop", L"  office  "};
  EXPECT_EQ(device_name_kind(L"123 456 789", others), DeviceNameKind::LooksLikeCode);
  // Six full-width digits are enough to look like a code, while the next line has five. Letters
  // beside the digits, as in "PC 123456", make the name ordinary.
  EXPECT_EQ(device_name_kind(L"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", others), DeviceNameKind::LooksLikeCode);
  EXPECT_EQ(device_name_kind(L"12-34.5", others), DeviceNameKind::Ordinary);  // five digits
  EXPECT_EQ(device_name_kind(L"\uFF2F\uFF46\uFF46\uFF49\uFF43\uFF45", others), DeviceNameKind::Duplicate);
  EXPECT_EQ(device_name_kind(L"PC 123456", others), DeviceNameKind::Ordinary);
  EXPECT_EQ(device_name_kind(L" \u3000 ", others), DeviceNameKind::Ordinary);
  EXPECT_FALSE(reserved_device_name(std::wstring()));
}

TEST(DeviceNamesTest, ShortcutNames) {
  const std::wstring fallback = L"Device";
  // The 59 letters leave room for one more unit, but the next character needs two. It is dropped
  // whole, since half a surrogate pair is not valid text.
  std::wstring long_name(59, L'a');
  long_name += L"\U0001F600tail";  // a surrogate pair across the 60-unit cut
  struct Case {
    std::wstring name;
    std::wstring expected;
  } cases[] = {
      {L"...", fallback},
      {L"CON.txt", fallback},
      {L"com1", fallback},
      {L"COM0", L"COM0"},
      {L"  a/b:c*d?e\"f<g>h|i\\j\x01\x7F. . ", L"abcdefghij"},
      {std::wstring(70, L'x'), std::wstring(60, L'x')},
      {long_name, std::wstring(59, L'a')},
      {std::wstring(58, L'y') + L"  . z", std::wstring(58, L'y')},
  };
  // Blanks and dots at the end are trimmed after the cut as well: 58 letters and two blanks fill
  // the 60 units, and the blanks then go.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name.size());
    EXPECT_EQ(sanitize_shortcut_name(c.name, fallback), c.expected);
  }
}

TEST(DeviceNamesTest, ReservedDosNames) {
  // An extension and blanks before it do not free a name, so "NUL .doc" is still reserved. Among
  // the ports, com0 and com10 below are ordinary names.
  for (const wchar_t* name : {L"con", L"PRN", L"Aux.txt", L"nul  ", L"NUL .doc", L"lpt9", L"Com5.x.y"}) {
    EXPECT_TRUE(reserved_device_name(name)) << name;
  }
  for (const wchar_t* name : {L"com0", L"com10", L"lpt", L"console", L"xcon"}) {
    EXPECT_FALSE(reserved_device_name(name)) << name;
  }
}

}  // namespace
