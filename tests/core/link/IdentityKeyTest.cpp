/*
 * Checks the device's P-256 identity: signing and verifying, the strict limits on points and
 * signature halves, and the life of the key file. The file is a header line followed by one line
 * of base64 that holds the DPAPI-protected private key blob. Loading either returns the stored
 * key, creates and saves a new one, or falls back to a temporary key that lives only in memory.
 * The file tests turn on one distinction: content that is damaged is moved to .bak and replaced,
 * while content that merely cannot be read at the moment stays untouched, because a new key means
 * a new fingerprint.
 */
#include <gtest/gtest.h>

#include "core/base/Dpapi.h"
#include "core/base/FsUtil.h"
#include "core/base/Hex.h"
#include "core/link/IdentityKey.h"
#include "core/link/P256.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using kvtest::TempDir;

namespace {

std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  // A failed decode is reported with its text but does not end the test, since an ASSERT cannot be
  // used in a function that returns a value.
  EXPECT_TRUE(from_hex(text, &out)) << text;
  return out;
}

// The prime of the P-256 field: a coordinate is valid only below it.
const char kP[] = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
// The order of the P-256 group: both halves of a signature must lie from 1 to this value less one.
const char kN[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// (0, y) lies on the curve; (p, y) is the same point written with X >= p.
const char kYForXZero[] = "66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4";

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string file_text(const std::wstring& path) { return kvtest::read_file(path); }

TEST(IdentitySignature, SignsAndVerifiesWithThePublicKey) {
  const std::unique_ptr<IdentityKey> key = IdentityKey::generate();
  ASSERT_TRUE(key->has_key());
  EXPECT_TRUE(key->temporary());
  EXPECT_EQ(key->fingerprint(), public_key_fingerprint(key->public_key().data()));
  EXPECT_EQ(key->fingerprint().size(), 64u);
  EXPECT_TRUE(p256_point_valid(key->public_key().data()));

  std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  uint8_t sig[64];
  ASSERT_TRUE(identity_sign(*key, text.data(), text.size(), sig));
  EXPECT_TRUE(p256_signature_in_range(sig));
  EXPECT_TRUE(identity_verify(key->public_key().data(), text.data(), text.size(), sig));
  // One changed bit in the text must be enough to make the same signature fail.
  text[0] ^= 1;
  EXPECT_FALSE(identity_verify(key->public_key().data(), text.data(), text.size(), sig));

  // A default-constructed IdentityKey holds no key, and signing with it must report failure rather
  // than leave the caller with an unset signature.
  IdentityKey none;
  EXPECT_FALSE(identity_sign(none, text.data(), text.size(), sig));
}

TEST(IdentitySignature, RefusesKeysOffTheCurveAndHalvesOutOfRange) {
  const std::unique_ptr<IdentityKey> key = IdentityKey::generate();
  const uint8_t text[] = "text";
  uint8_t sig[64];
  // sizeof counts the terminating zero as well, so five bytes are signed; the verifying calls
  // below must pass the same length.
  ASSERT_TRUE(identity_sign(*key, text, sizeof text, sig));

  std::array<uint8_t, 64> bent = key->public_key();
  // This changes the lowest bit of Y. For a given X only Y and p - Y lie on the curve, so the
  // neighbouring value does not fit.
  bent[63] ^= 1;
  EXPECT_FALSE(p256_point_valid(bent.data()));
  EXPECT_FALSE(identity_verify(bent.data(), text, sizeof text, sig));

  const std::vector<uint8_t> zero_x = concat(std::vector<uint8_t>(32, 0), hex(kYForXZero));
  // Modulo p this is the same point as zero_x, so arithmetic that reduces X first would accept it.
  // Refusing it keeps one encoding per point, and with it one fingerprint per key.
  const std::vector<uint8_t> p_as_x = concat(hex(kP), hex(kYForXZero));
  EXPECT_TRUE(p256_point_valid(zero_x.data()));
  EXPECT_FALSE(p256_point_valid(p_as_x.data()));
  EXPECT_FALSE(p256_point_valid(std::vector<uint8_t>(64, 0).data()));

  const std::vector<uint8_t> one = hex("0000000000000000000000000000000000000000000000000000000000000001");
  const std::vector<uint8_t> n = hex(kN);
  std::vector<uint8_t> n_less_one = n;
  // The last byte of n is 0x51, so taking one away needs no borrow. The pair (1, n - 1) then
  // touches both ends of the accepted range.
  n_less_one[31] -= 1;
  EXPECT_TRUE(p256_signature_in_range(concat(one, n_less_one).data()));
  EXPECT_FALSE(p256_signature_in_range(concat(std::vector<uint8_t>(32, 0), one).data()));
  EXPECT_FALSE(p256_signature_in_range(concat(one, n).data()));
  EXPECT_FALSE(p256_signature_in_range(std::vector<uint8_t>(64, 0xFF).data()));
  // The second half is kept from the genuine signature, so only r = 0 can be the reason for the
  // refusal.
  const std::vector<uint8_t> zero_r = concat(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(sig + 32, sig + 64));
  EXPECT_FALSE(identity_verify(key->public_key().data(), text, sizeof text, zero_r.data()));
}

TEST(IdentitySignature, ShortFingerprint) {
  // Only the first 16 hex digits count, in upper case and in groups of four; the 48 that follow
  // are dropped.
  EXPECT_EQ(short_fingerprint("0a1b2c3d4e5f6789" + std::string(48, 'f')), "0A1B 2C3D 4E5F 6789");
}

TEST(IdentityKeyFile, CreatedOnceThenLoadedWithTheSameFingerprint) {
  TempDir dir;
  const std::wstring path = dir / L"identity.key";
  kvtest::LogCapture log;
  const std::unique_ptr<IdentityKey> created = IdentityKey::load_or_create(path);
  ASSERT_TRUE(created->has_key());
  EXPECT_FALSE(created->temporary());
  const std::string text = file_text(path);
  // The header has 20 characters and its line feed is the 21st, which is why the base64 starts at
  // offset 21.
  ASSERT_EQ(text.substr(0, 21), "KELVARON-IDENTITY-V1\n");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n', 21), text.size() - 1);  // base64 without line breaks

  const std::unique_ptr<IdentityKey> loaded = IdentityKey::load_or_create(path);
  ASSERT_TRUE(loaded->has_key());
  EXPECT_EQ(loaded->fingerprint(), created->fingerprint());
  EXPECT_EQ(file_text(path), text);
  EXPECT_NE(log.text().find("identity key created, fingerprint " + created->fingerprint()), std::string::npos);
  EXPECT_NE(log.text().find("identity fingerprint " + created->fingerprint()), std::string::npos);

  // The protected blob is not the key in the clear.
  std::string plain;
  // The 22 characters taken off are the 21 of the header line and the final line feed.
  ASSERT_TRUE(dpapi_unprotect(text.substr(21, text.size() - 22), &plain));
  // A CNG private key blob for P-256 has an 8-byte header and then X, Y and the private number
  // with 32 bytes each: 8 + 96 = 104. The private number therefore starts at 72, and the next
  // check looks for it in the file.
  EXPECT_EQ(plain.size(), 104u);
  EXPECT_EQ(text.find(plain.substr(72)), std::string::npos);
}

TEST(IdentityKeyFile, MalformedFileIsMovedAsideAndReplaced) {
  // One case for each way the layout can fail: characters outside base64, a blank second line, a
  // header of the right length with other text, and no line feed to end the header.
  const std::string damaged[] = {
      "KELVARON-IDENTITY-V1\n@@not base64@@\n",
      "KELVARON-IDENTITY-V1\n   \n",
      "SOMETHING-ELSE-V1...\nQUJD\n",
      "no line feed at all",
  };
  for (size_t i = 0; i < std::size(damaged); ++i) {
    TempDir dir;
    const std::wstring path = dir / L"identity.key";
    ASSERT_TRUE(kvtest::write_file(path, damaged[i]));
    kvtest::LogCapture log;
    const std::unique_ptr<IdentityKey> key = IdentityKey::load_or_create(path);
    ASSERT_TRUE(key->has_key()) << i;
    EXPECT_FALSE(key->temporary()) << i;
    EXPECT_EQ(file_text(path + L".bak"), damaged[i]) << i;
    // A second load that finds the same fingerprint shows that the replacement was written to disk
    // and not just kept in memory.
    EXPECT_EQ(IdentityKey::load_or_create(path)->fingerprint(), key->fingerprint()) << i;
    EXPECT_NE(log.text().find("moved to .bak and generating a NEW identity"), std::string::npos) << i;
  }
}

TEST(IdentityKeyFile, DamagedFileThatCannotBeMovedAsideStays) {
  TempDir dir;
  const std::wstring path = dir / L"identity.key";
  ASSERT_TRUE(kvtest::write_file(path, "damaged"));
  ASSERT_TRUE(CreateDirectoryW((path + L".bak").c_str(), nullptr));  // nothing can replace a folder
  kvtest::LogCapture log;
  const std::unique_ptr<IdentityKey> key = IdentityKey::load_or_create(path);
  EXPECT_TRUE(key->has_key());
  EXPECT_TRUE(key->temporary());
  // With no backup possible the damaged file is still not overwritten, so the new key stays in
  // memory only.
  EXPECT_EQ(file_text(path), "damaged");
  EXPECT_NE(log.text().find("identity key unreadable and cannot be moved aside ("), std::string::npos);
}

TEST(IdentityKeyFile, ProtectedBlobTooShortOrRefusedByCngIsReplaced) {
  // DPAPI opens both blobs without error, so the failure comes afterwards: 50 bytes are too few
  // for a key, and 104 zeros have the right length but no valid blob header.
  for (const std::string& blob : {std::string(50, 'k'), std::string(104, '\0')}) {
    TempDir dir;
    const std::wstring path = dir / L"identity.key";
    std::string protected_text;
    ASSERT_TRUE(dpapi_protect(blob, &protected_text));
    const std::string content = "KELVARON-IDENTITY-V1\r\n" + protected_text + "\r\n";
    ASSERT_TRUE(kvtest::write_file(path, content));
    const std::unique_ptr<IdentityKey> key = IdentityKey::load_or_create(path);
    EXPECT_TRUE(key->has_key());
    EXPECT_FALSE(key->temporary());
    EXPECT_EQ(file_text(path + L".bak"), content);
  }
}

// A key that other people have pinned must survive a moment in which the file
// cannot be read: the process runs with a temporary key and the file stays.
TEST(IdentityKeyFile, FileLockedNowIsLeftAlone) {
  TempDir dir;
  const std::wstring path = dir / L"identity.key";
  const std::string fingerprint = IdentityKey::load_or_create(path)->fingerprint();
  const std::string content = file_text(path);
  {
    kvtest::HeldFile holder(path);
    ASSERT_TRUE(holder.held());
    kvtest::LogCapture log;
    const std::unique_ptr<IdentityKey> key = IdentityKey::load_or_create(path);
    ASSERT_TRUE(key->has_key());
    EXPECT_TRUE(key->temporary());
    EXPECT_NE(key->fingerprint(), fingerprint);
    EXPECT_NE(log.text().find("identity key cannot be read now"), std::string::npos);
  }
  EXPECT_FALSE(kvtest::file_exists(path + L".bak"));
  EXPECT_EQ(file_text(path), content);
  EXPECT_EQ(IdentityKey::load_or_create(path)->fingerprint(), fingerprint);
}

BOOL WINAPI failing_unprotect(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*) {
  // The real call leaves its reason in the thread's last error, so the replacement sets one too.
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST(IdentityKeyFile, DpapiFailureIsLeftAlone) {
  TempDir dir;
  const std::wstring path = dir / L"identity.key";
  const std::string fingerprint = IdentityKey::load_or_create(path)->fingerprint();
  const std::string content = file_text(path);
  // Only unprotecting is replaced; protecting stays real. The file itself reads well here, so the
  // failure can come only from DPAPI.
  const DpapiCalls calls{&CryptProtectData, &failing_unprotect};
  set_dpapi_calls_for_tests(&calls);
  const std::unique_ptr<IdentityKey> key = IdentityKey::load_or_create(path);
  // Restored before the first ASSERT, which may leave the test early: the replacement must not
  // stay active for the tests that follow. The final load also needs the real call to open the
  // file.
  set_dpapi_calls_for_tests(nullptr);
  ASSERT_TRUE(key->has_key());
  EXPECT_TRUE(key->temporary());
  EXPECT_FALSE(kvtest::file_exists(path + L".bak"));
  EXPECT_EQ(file_text(path), content);
  EXPECT_EQ(IdentityKey::load_or_create(path)->fingerprint(), fingerprint);
}

TEST(IdentityKeyFile, UnwritableFolderGivesAnUnsavedKey) {
  TempDir dir;
  kvtest::LogCapture log;
  // The folder does not exist and is not created by the loader, so saving fails and the key is
  // marked temporary.
  const std::unique_ptr<IdentityKey> key = IdentityKey::load_or_create(dir / L"missing\\identity.key");
  EXPECT_TRUE(key->has_key());
  EXPECT_TRUE(key->temporary());
  EXPECT_NE(log.text().find("identity key not persisted; fingerprint will change next start"), std::string::npos);
}

}  // namespace
