// Typed text: the folding both sides apply and the cut to 16384 bytes.
#include <gtest/gtest.h>

#include "core/link/TypeText.h"

using namespace kelvaron;

namespace {

TEST(TypeText, FoldsLineEndsAndDropsControlUnits) {
  struct Case {
    std::wstring in;
    std::wstring out;
  };
  const Case cases[] = {
      {L"a\r\nb", L"a\nb"},
      {L"a\rb\r", L"a\nb\n"},
      {L"\t\n", L"\t\n"},
      {L"x\u2028y\u2029", L"x\ny\n"},
      {std::wstring(L"a\x01\x1f\x7f" L"b"), L"ab"},
      {L"\U0001F600", L"\U0001F600"},               // a surrogate pair survives
      {std::wstring(L"a\xD83D"), L"a"},             // a high surrogate at the end
      {std::wstring(L"\xDE00z\xD83Dz"), L"zz"},     // lone surrogates
  };
  for (const Case& c : cases) EXPECT_EQ(fold_crlf(c.in), c.out);
}

TEST(TypeText, CutsAtACharacterBoundary) {
  EXPECT_EQ(cut_type_text(std::string(20000, 'a')).size(), 16384u);
  // Byte 16384 falls inside a three-byte character: the cut comes before it.
  const std::string text = std::string(16383, 'a') + "\xE4\xB8\xAD" + "tail";
  EXPECT_EQ(cut_type_text(text), std::string(16383, 'a'));
  const Packet p = make_type_text_packet(text);
  EXPECT_EQ(p.type, static_cast<uint32_t>(PacketType::TypeText));
  EXPECT_EQ(p.payload.size(), 16383u);
}

}  // namespace
