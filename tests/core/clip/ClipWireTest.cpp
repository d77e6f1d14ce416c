/*
 * Checks the byte formats of file lists and clipboard bundles: what the builder writes, what the
 * parsers accept and how names change on the way in. Helpers assemble wire data by hand, so tests
 * can feed the parsers entries that are malformed or hostile to the file system. A malformed entry
 * fails the whole list or bundle, whereas a bundle entry of unknown kind is merely skipped.
 */
#include <gtest/gtest.h>

#include "core/base/ByteOrder.h"
#include "core/clip/ClipWire.h"

using namespace kelvaron;

namespace {

// An entry is size (8 bytes), time (8), attributes (4) and name length in bytes (2), then the name
// without a terminator. The length has 16 bits, so names must stay below 65536 bytes.
void add_entry(std::vector<uint8_t>& out, const std::string& name, uint32_t attributes = 0x20, uint64_t size = 7) {
  uint8_t head[22];
  put_u64(head, size);
  put_u64(head + 8, 0x01D9000000000000ull);
  put_u32(head + 16, attributes);
  put_u16(head + 20, static_cast<uint16_t>(name.size()));
  out.insert(out.end(), head, head + 22);
  out.insert(out.end(), name.begin(), name.end());
}

// The entry count takes the first 4 bytes, so a list with the single name "a" is 4 + 22 + 1 = 27
// bytes long.
std::vector<uint8_t> list_of(const std::vector<std::string>& names) {
  std::vector<uint8_t> out(4);
  put_u32(out.data(), static_cast<uint32_t>(names.size()));
  for (const std::string& n : names) add_entry(out, n);
  return out;
}

// One kind byte and four length bytes precede the data, so "text" takes 9 bytes. A bundle has no
// count in front; it ends where its bytes end.
void add_bundle_entry(std::vector<uint8_t>& out, uint8_t kind, const std::string& data) {
  out.push_back(kind);
  uint8_t len[4];
  put_u32(len, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

TEST(ClipWire, FileListRoundTripsWithSlashesAndMasks) {
  const std::vector<ClipItem> items = {
      {L"dir", 123, 0x01D9AABBCCDDEEFFull, 0x10 | 0x400},
      {L"dir\\中文.txt", 5, 42, 0x21 | 0x80},
  };
  const std::vector<uint8_t> wire = file_list_build(items);
  // The name travels with "/" between components.
  const std::string second(wire.begin() + 4 + 22 + 3 + 22, wire.end());
  // The 51 bytes skipped are the count (4), the first header (22), "dir" (3) and the second header
  // (22).
  EXPECT_EQ(second, "dir/\xE4\xB8\xAD\xE6\x96\x87.txt");

  std::vector<ClipItem> back;
  ASSERT_TRUE(file_list_parse(wire.data(), wire.size(), &back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].name, L"dir");
  EXPECT_EQ(back[0].size, 0u) << "a folder's size is taken as 0";
  // Only some attribute bits survive the trip: 0x410 comes back as 0x10, and 0xA1 below as 0x21.
  EXPECT_EQ(back[0].attributes, 0x10u);
  EXPECT_EQ(back[1].name, L"dir\\中文.txt");
  EXPECT_EQ(back[1].size, 5u);
  EXPECT_EQ(back[1].mtime, 42u);
  EXPECT_EQ(back[1].attributes, 0x21u);
}

TEST(ClipWire, RebuiltNamesStayInsideTheTarget) {
  // Both slashes separate components, and empty components vanish, which turns //server/share/f
  // into a relative path. The components . and .. become _, as do the characters : and ? within a
  // name. Device names get a leading _, even with an extension, and trailing dots and spaces are
  // cut.
  const struct {
    std::string listed;
    std::wstring rebuilt;
  } cases[] = {
      {"../../x", L"_\\_\\x"},
      {"C:/Windows/system32/x.dll", L"C_\\Windows\\system32\\x.dll"},
      {"//server/share/f", L"server\\share\\f"},
      {"\\\\?\\C:\\x", L"_\\C_\\x"},
      {"a/CON/b.txt", L"a\\_CON\\b.txt"},
      {"a:b.txt:stream", L"a_b.txt_stream"},
      {"dir/./nul.txt", L"dir\\_\\_nul.txt"},
      {"trailing. /x", L"trailing\\x"},
  };
  for (const auto& c : cases) {
    std::vector<ClipItem> items;
    const std::vector<uint8_t> wire = list_of({c.listed});
    ASSERT_TRUE(file_list_parse(wire.data(), wire.size(), &items)) << c.listed;
    EXPECT_EQ(items[0].name, c.rebuilt) << c.listed;
  }
}

TEST(ClipWire, RefusesMalformedFileLists) {
  std::vector<std::string> many(4097, "f");
  std::vector<std::string> deep;
  std::string path;
  // 33 one-letter components make only 65 characters, so depth is the one limit this path exceeds.
  for (int i = 0; i < 33; ++i) path += (i ? "/" : "") + std::string("d");
  std::vector<uint8_t> trailing = list_of({"a"});
  trailing.push_back(0);
  std::vector<uint8_t> cut = list_of({"abc"});
  // The header still promises three name bytes, but two are left.
  cut.pop_back();
  std::vector<uint8_t> empty_name(4);
  put_u32(empty_name.data(), 1);
  add_entry(empty_name, "");
  const struct {
    const char* what;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"no entries", list_of({})},
      {"4097 entries", list_of(many)},
      {"513-byte name", list_of({std::string(513, 'n')})},
      {"trailing bytes", trailing},
      {"cut entry", cut},
      {"empty name", empty_name},
      {"33 components", list_of({path})},
      {"260 characters", list_of({std::string(130, 'a') + "/" + std::string(129, 'b')})},
      {"only separators", list_of({"///"})},
      {"short header", {1, 0, 0}},
  };
  for (const auto& c : cases) {
    // Starting with a stale entry proves that a refusal also clears the output.
    std::vector<ClipItem> items{{L"stale"}};
    EXPECT_FALSE(file_list_parse(c.wire.data(), c.wire.size(), &items)) << c.what;
    EXPECT_TRUE(items.empty()) << c.what;
  }
  // The limits themselves pass.
  const std::vector<uint8_t> at_limit = list_of({std::string(129, 'a') + "/" + std::string(129, 'b')});
  std::vector<ClipItem> items;
  EXPECT_TRUE(file_list_parse(at_limit.data(), at_limit.size(), &items));
}

TEST(ClipWire, OffersOnlyNamesTheTakerAccepts) {
  EXPECT_TRUE(clip_name_acceptable(L"dir\\file.txt"));
  EXPECT_TRUE(clip_name_acceptable(std::wstring(170, L'中')));  // 510 bytes
  EXPECT_FALSE(clip_name_acceptable(std::wstring(200, L'中'))) << "600 bytes of UTF-8";
  // 260 bytes are within the byte limit, so here the character count decides.
  EXPECT_FALSE(clip_name_acceptable(std::wstring(260, L'a')));
  std::wstring deep;
  for (int i = 0; i < 33; ++i) deep += (i ? L"\\" : L"") + std::wstring(L"d");
  EXPECT_FALSE(clip_name_acceptable(deep));
}

TEST(ClipWire, BundleParsingRules) {
  std::vector<uint8_t> good;
  // The explicit length of 13 keeps the zero byte and the four bytes after it; a plain literal
  // would end at the zero.
  add_bundle_entry(good, 2, std::string("<b>x</b>\0junk", 13));
  add_bundle_entry(good, 9, "unknown kind");
  add_bundle_entry(good, 1, "text");
  ClipBundle bundle;
  ASSERT_TRUE(bundle_parse(good.data(), good.size(), &bundle));
  // Kind 9 leaves no gap in the result, and its length still tells where the next entry begins.
  ASSERT_EQ(bundle.size(), 2u);
  EXPECT_EQ(bundle[0].kind, 2);
  EXPECT_EQ(bundle[0].data, "<b>x</b>") << "text-like data ends at its first zero byte";
  EXPECT_EQ(bundle[1].kind, 1);

  std::vector<uint8_t> seventeen;
  for (int i = 0; i < 17; ++i) add_bundle_entry(seventeen, 9, "x");
  std::vector<uint8_t> repeated;
  add_bundle_entry(repeated, 1, "a");
  add_bundle_entry(repeated, 1, "b");
  std::vector<uint8_t> oversized;
  add_bundle_entry(oversized, 5, std::string((8u << 20) + 1, 'x'));
  std::vector<uint8_t> zero_length;
  add_bundle_entry(zero_length, 1, "");
  std::vector<uint8_t> beyond = good;
  // The last entry promises four bytes and three remain; the whole entries before it do not save
  // the bundle.
  beyond.pop_back();
  std::vector<uint8_t> short_header = {1, 1, 0};
  std::vector<uint8_t> only_zero_text;
  // With the zero byte in front the text is cut to nothing, which leaves no entry to return.
  add_bundle_entry(only_zero_text, 1, std::string("\0abc", 4));
  // The table holds references, so the 8 MiB input is not copied and the vectors must outlive the
  // table.
  const struct {
    const char* what;
    const std::vector<uint8_t>& wire;
  } bad[] = {{"17 entries", seventeen},       {"repeated kind", repeated}, {"8 MiB + 1", oversized},
             {"zero length", zero_length},    {"beyond payload", beyond},  {"short header", short_header},
             {"nothing left", only_zero_text}};
  for (const auto& c : bad) EXPECT_FALSE(bundle_parse(c.wire.data(), c.wire.size(), &bundle)) << c.what;
  EXPECT_FALSE(bundle_parse(nullptr, 0, &bundle));
}

TEST(ClipWire, BundleDigestIgnoresOrder) {
  const ClipBundle a = {{1, "text"}, {2, "<p>html</p>"}};
  const ClipBundle b = {{2, "<p>html</p>"}, {1, "text"}};
  // Equal entries must give an equal digest in whatever order they stand, while leaving one out
  // must change it.
  EXPECT_EQ(bundle_digest(a), bundle_digest(b));
  EXPECT_EQ(bundle_digest(a).size(), 64u);
  EXPECT_NE(bundle_digest(a), bundle_digest({{1, "text"}}));
}
