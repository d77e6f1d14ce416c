#include <gtest/gtest.h>

#include "core/base/UserText.h"

using namespace kelvaron;

namespace {

TEST(UserText, DecodeReplacesEachBadByteAlone) {
  struct Case {
    std::string bytes;
    std::vector<uint32_t> points;
  } cases[] = {
      {"a\xE4\xB8\xAD", {'a', 0x4E2D}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},               // overlong
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},   // a surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"\xE4\xB8", {0xFFFD, 0xFFFD}},               // cut short
      {"\xFFx", {0xFFFD, 'x'}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf8(c.bytes), c.points);
}

TEST(UserText, CleanDropsHiddenCharactersAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  hi\tthere\n", "hi\tthere"},
      {"a\x01" "b\x7f" "c", "abc"},
      {"\xE2\x80\xAE" "evil\xE2\x80\x8B", "evil"},             // bidi override, zero width space
      {"x\xE2\x80\xA8y", "x\ny"},                              // line separator
      {"e\xCC\x81\xCC\x81\xCC\x81\xCC\x81", "e\xCC\x81\xCC\x81"},  // at most two marks in a row
      {"\xE3\x80\x80\xE4\xB8\xAD\xE3\x80\x80", "\xE4\xB8\xAD"},      // ideographic spaces trimmed
      {"\xF3\xA0\x80\x81tag", "tag"},                          // tag characters
  };
  for (const Case& c : cases) EXPECT_EQ(clean_user_text(c.in), c.out) << c.in;
  // Never more than 4096 bytes, and never half a character.
  const std::string long_text = "a" + std::string(2000, '\0') + std::string(3000, 'b');
  std::string cjk;
  for (int i = 0; i < 2000; ++i) cjk += "\xE4\xB8\xAD";
  EXPECT_EQ(clean_user_text(cjk).size(), 4095u);
  EXPECT_EQ(clean_user_text(long_text).size(), 3001u);
}

}  // namespace
