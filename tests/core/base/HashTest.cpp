/*
 * Checks SHA-256, PBKDF2, hex and Base64 against known results, and checks what each does with bad
 * input. Binary digests and keys are turned into text by hex_of before comparison, so those tests
 * also rest on to_hex, which has a test of its own. SHA-256 is reached in three ways, in one call,
 * piece by piece through a BCrypt hash object and over a range of an open file, and the same
 * digests are expected from each.
 */
#include <gtest/gtest.h>

#include "core/base/Base64.h"
#include "core/base/Hash.h"
#include "core/base/Hex.h"
#include "core/base/UniqueHandle.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

std::string hex_of(const uint8_t* bytes, size_t n) { return to_hex(bytes, n); }

// The 56-byte input is an edge case: with the end mark and the 8-byte length it needs 56 + 1 + 8 =
// 65 bytes, one more than a 64-byte block, so padding takes a second block.
TEST(Sha256Test, PublishedVectors) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Cut to 20 characters, or a failure would print a million letters.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha256_hex(c.input.data(), c.input.size()), c.digest);
    uint8_t digest[kSha256Bytes];
    ASSERT_TRUE(sha256(c.input.data(), c.input.size(), digest));
    EXPECT_EQ(hex_of(digest, sizeof digest), c.digest);
  }
}

TEST(Sha256Test, IncrementalObjectMatchesOneShot) {
  UniqueHash hash = sha256_begin();
  ASSERT_TRUE(hash);
  // The pieces of 16, 32 and 8 bytes join to the 56-byte input above, so the digest must be the
  // same however the data is split.
  for (const char* piece : {"abcdbcdecdefdefg", "efghfghighijhijkijkljklmklmnlmno", "mnopnopq"})
    ASSERT_TRUE(BCRYPT_SUCCESS(BCryptHashData(hash.get(), (PUCHAR)piece, (ULONG)strlen(piece), 0)));
  uint8_t digest[kSha256Bytes];
  ASSERT_TRUE(BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest, sizeof digest, 0)));
  EXPECT_EQ(hex_of(digest, sizeof digest), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_NE(sha256_provider(), nullptr);
}

TEST(Sha256Test, RefusesMissingBuffers) {
  uint8_t digest[kSha256Bytes];
  EXPECT_FALSE(sha256("abc", 3, nullptr));
  EXPECT_FALSE(sha256(nullptr, 3, digest));
  // A null pointer is refused only together with a length; with length 0 it is the empty input.
  EXPECT_TRUE(sha256(nullptr, 0, digest));
  // sha256_hex has no separate result flag, so an empty string is its sign of failure.
  EXPECT_EQ(sha256_hex(nullptr, 1), "");
}

TEST(Sha256Test, HashesARangeOfAnOpenFile) {
  // "xyz", a million "a", "abc": the published digests of the million and of
  // "abc", the million read in several pieces.
  kvtest::TempDir dir;
  const std::wstring path = dir / L"range.bin";
  // "xyz" takes offsets 0 to 2, the letters "a" 3 to 1000002 and "abc" 1000003 to 1000005, 1000006
  // bytes in all. Four bytes from 1000003 would end at 1000007, one past the end, so that range
  // fails instead of hashing the three bytes there are.
  const std::string content = "xyz" + std::string(1000000, 'a') + "abc";
  ASSERT_TRUE(kvtest::write_file(path, content));
  // Declared after `dir`, so the handle is closed before the folder object is destroyed.
  const UniqueHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file);
  struct Case {
    uint64_t from;
    uint32_t length;
    const char* digest;  // null: the file ends before the range does
  } cases[] = {
      {3, 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {1000003, 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {5, 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {1000003, 4, nullptr},
      {2000000, 1, nullptr},
  };
  // All cases use one handle, and the third goes back to offset 5 after a read near the end. Each
  // call must therefore start at its own offset and not where the last one stopped.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << "+" << c.length);
    uint8_t digest[kSha256Bytes] = {};
    ASSERT_EQ(sha256_file_range(file.get(), c.from, c.length, digest), c.digest != nullptr);
    if (c.digest) {
      EXPECT_EQ(hex_of(digest, sizeof digest), c.digest);
    }
  }
}

TEST(Pbkdf2Test, PublishedVectors) {
  struct Case {
    std::string password;
    std::string salt;
    uint32_t iterations;
    const char* key;
  } cases[] = {
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "89b69d0516f829893c696226650a86878c029ac13ee276509d5ae58b6466a724"},
      {"", "salt", 1, "f135c27993baf98773c5cdb40a5706ce6a345cde61b000a67858650cd6a324d7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password + "/" + std::to_string(c.iterations));
    uint8_t key[kPbkdf2Bytes];
    // Password and salt go in with their lengths, so the case with zero bytes uses all 9 and 5
    // bytes. An empty password is accepted.
    ASSERT_TRUE(pbkdf2_sha256(c.password, reinterpret_cast<const uint8_t*>(c.salt.data()), c.salt.size(),
                              c.iterations, key));
    EXPECT_EQ(hex_of(key, sizeof key), c.key);
  }
}

TEST(Pbkdf2Test, RefusesBadArguments) {
  const uint8_t salt[] = {'s', 'a', 'l', 't'};
  uint8_t key[kPbkdf2Bytes];
  // Zero iterations are refused, as are a null salt with a length and a missing output.
  EXPECT_FALSE(pbkdf2_sha256("password", salt, sizeof salt, 0, key));
  EXPECT_FALSE(pbkdf2_sha256("password", nullptr, 4, 1, key));
  EXPECT_FALSE(pbkdf2_sha256("password", salt, sizeof salt, 1, nullptr));
}

TEST(HexTest, ToHexIsLowerCaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xab, 0xCD, 0xf0, 0xff};
  // 0x0f must give "0f": each byte takes two digits, or the text could not be split back into
  // bytes.
  EXPECT_EQ(to_hex(bytes, sizeof bytes), "000fabcdf0ff");
  EXPECT_EQ(to_hex(nullptr, 0), "");
}

TEST(HexTest, FromHexCases) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"ABcd", true, {0xAB, 0xCD}},
      {"", true, {}},
      {"00ff10", true, {0x00, 0xFF, 0x10}},
      {"abc", false, {}},
      {"zz", false, {}},
      {"0g", false, {}},
      {"ab cd", false, {}},
      {" abc", false, {}},
      {"0x12", false, {}},
  };
  // The refused texts fail for different reasons: "abc" and "ab cd" have an odd length, while "
  // abc" and "0x12" have four characters and fail on the space and the "x". Neither blanks nor a
  // prefix are skipped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The marker byte shows both rules: success replaces it, even with nothing for "", and failure
    // leaves it alone.
    std::vector<uint8_t> out = {0x55};
    EXPECT_EQ(from_hex(c.text, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.bytes);
    } else {
      EXPECT_EQ(out, std::vector<uint8_t>{0x55}) << "output replaced only on success";
    }
  }
  EXPECT_FALSE(from_hex("ab", nullptr));
}

TEST(Base64Test, EncodesRfc4648VectorsWithoutLineBreaks) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  // The last case tells the standard alphabet from the URL one: 00 FF FE splits into the 6-bit
  // values 0, 15, 63 and 62, which are "A", "P", "/" and "+".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = "stale";
    ASSERT_TRUE(base64_encode(c.bytes, &text));
    EXPECT_EQ(text, c.text);
    std::string back = "stale";
    ASSERT_TRUE(base64_decode(text, &back));
    EXPECT_EQ(back, c.bytes);
  }
  std::string long_text;
  ASSERT_TRUE(base64_encode(std::string(1000, 'q'), &long_text));
  // 1000 bytes make 334 groups of three, the last one padded, and 334 * 4 = 1336. Line breaks
  // would make it longer.
  EXPECT_EQ(long_text.size(), 1336u);
  EXPECT_EQ(long_text.find_first_of("\r\n"), std::string::npos);
}

TEST(Base64Test, RefusesTextThatIsNotBase64) {
  for (const char* text : {"Zm9v!", "@@@@", "Zm9v\x80"}) {
    SCOPED_TRACE(text);
    std::string out = "kept";
    EXPECT_FALSE(base64_decode(text, &out));
    // Text with a valid start, such as "Zm9v!", must not deliver its first bytes. The old output
    // stays, whereas dpapi_unprotect clears its own on failure.
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
