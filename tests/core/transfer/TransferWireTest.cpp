/*
 * Encodes file offers and folder listings and parses the result, so that writer and reader are
 * held to the same format. Bad input is made from good packets by cutting or extending them, or by
 * writing a false count, and has to be refused. The listing test also covers what the writer does
 * when it reaches its size limits.
 */
#include <gtest/gtest.h>

#include "core/base/ByteOrder.h"
#include "core/transfer/FileWire.h"
#include "core/transfer/FsWire.h"

using namespace kelvaron;

TEST(FileWire, OffersHaveThreeLengths) {
  FileOffer offer;
  ASSERT_TRUE(parse_file_offer(make_file_offer(1, 5, "a/b.txt", "", 0), &offer));
  EXPECT_EQ(offer.name, "a/b.txt");
  EXPECT_FALSE(offer.second_version);
  ASSERT_TRUE(parse_file_offer(make_file_offer(1, 5, "a", "C:\\x", 7), &offer));
  EXPECT_EQ(offer.folder, "C:\\x");
  EXPECT_EQ(offer.pull_id, 7u);
  // The size is 2^36, so a size field of 32 bits would bring it back as 0.
  ASSERT_TRUE(parse_file_offer(make_file_offer(1, 68719476736ull, "a", "", 0, {true, 8, 42}), &offer));
  EXPECT_TRUE(offer.second_version);
  EXPECT_EQ(offer.options, 8u);
  EXPECT_EQ(offer.modified, 42u);
  EXPECT_EQ(offer.size, 68719476736ull);

  for (size_t extra : {1u, 3u, 11u, 13u}) {
    Packet p = make_file_offer(1, 5, "a", "C:\\x", 7, {true, 8, 42});
    // Gives payloads of 12, 14, 22 and 24 bytes, which match no form of the offer. Checking only a
    // minimum length would let them through.
    p.payload.resize(10 + 1 + extra);
    EXPECT_FALSE(parse_file_offer(p, &offer)) << extra;
  }
  Packet longer = make_file_offer(1, 5, "a", "C:\\x", 7, {true, 8, 42});
  longer.payload.push_back(0);
  EXPECT_FALSE(parse_file_offer(longer, &offer));
}

TEST(FsWire, ListingRoundTripAndLimits) {
  std::vector<FsEntry> entries = {{L"文件夹", L"C:\\文件夹", true, false, 0, 0, false},
                                  {L"a.txt", L"C:\\a.txt", false, false, 123, 1700000000, true},
                                  {L"(C:)", L"C:\\", true, true, 0, 0, false}};
  std::vector<uint8_t> wire = encode_listing(entries, false);
  std::vector<FsEntry> back;
  // Starts as true so that the false below shows the decoder really wrote it.
  bool truncated = true;
  ASSERT_TRUE(decode_listing(wire.data(), wire.size(), &back, &truncated));
  EXPECT_FALSE(truncated);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].name, L"文件夹");
  EXPECT_TRUE(back[1].hidden);
  EXPECT_EQ(back[1].modified, 1700000000);
  EXPECT_TRUE(back[2].is_drive);

  wire.push_back(0);
  EXPECT_FALSE(decode_listing(wire.data(), wire.size(), &back, &truncated)) << "one trailing byte";
  std::vector<uint8_t> too_many(5, 0);
  // The count claims 4097 entries while a single byte follows it.
  put_u32(too_many.data(), 4097);
  EXPECT_FALSE(decode_listing(too_many.data(), too_many.size(), &back, &truncated));

  // 2 MiB cap: long paths stop the writer early and it says so.
  std::vector<FsEntry> big(400, FsEntry{L"n", std::wstring(8000, L'p'), false, false, 1, 0, false});
  wire = encode_listing(big, false);
  EXPECT_LE(wire.size(), 2u << 20);
  ASSERT_TRUE(decode_listing(wire.data(), wire.size(), &back, &truncated));
  EXPECT_TRUE(truncated);
  // Five bytes of header, then 8022 bytes for each entry: 2097147 / 8022 leaves room for 261 of
  // the 400.
  EXPECT_EQ(back.size(), (2097152 - 5) / (21 + 1 + 8000));
  // A name cut at 1024 bytes keeps whole characters.
  wire = encode_listing({FsEntry{std::wstring(400, L'中'), L"C:\\x", false, false, 0, 0, false}}, false);
  ASSERT_TRUE(decode_listing(wire.data(), wire.size(), &back, &truncated));
  // Each of these characters takes 3 bytes in UTF-8, so 341 of them fill 1023 bytes and a 342nd
  // would pass 1024.
  EXPECT_EQ(back[0].name, std::wstring(341, L'中'));
}
