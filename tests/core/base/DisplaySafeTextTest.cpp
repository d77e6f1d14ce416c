// Characters that could hide or reorder a shown text become U+FFFD; the rest,
// surrogate pairs included, stays as it was.
#include <gtest/gtest.h>

#include "core/base/DisplaySafeText.h"

namespace {

TEST(DisplaySafeText, MarksEveryHidingCharacterAndKeepsTheRest) {
  for (wchar_t c : {L'\0',     L'\x07',   L'\t',     L'\n',     L'\x1F',   L'\x7F',   L'\x85',   L'\x9F',
                    L'\x061C', L'\x200B', L'\x200E', L'\x200F', L'\x2028', L'\x2029', L'\x202A', L'\x202E',
                    L'\x2060', L'\x2064', L'\x2066', L'\x2069', L'\x206F', L'\xFEFF', L'\xFFF9', L'\xFFFB'}) {
    EXPECT_EQ(kelvaron::display_safe_text(std::wstring(L"a") + c + L"b"),
              L"a\xFFFD"
              L"b")
        << static_cast<int>(c);
  }
  // Neighbours of the ranges, a joiner that emoji need, CJK and a surrogate pair stay.
  const std::wstring kept = L" ~\xA0\x200C\x200D\x2065\x2070\xFFF8\xFFFC\x4E2D\xD83D\xDE00";
  EXPECT_EQ(kelvaron::display_safe_text(kept), kept);
}

}  // namespace
