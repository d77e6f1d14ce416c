// Known answers of the link's key schedule from an independent reference
// (tests/fixtures/link_kat.py, run by CTest before this executable; it writes
// link_kat_vectors.json beside the test executables).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "core/link/AeadSession.h"
#include "core/base/Hex.h"
#include "core/link/IdentityKey.h"
#include "core/link/LinkKeySchedule.h"
#include "core/net/SocketIo.h"
#include "support/Loopback.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

// Checks the link's cryptography against values computed by an independent reference, so an error
// shared by both ends of the link cannot hide. SetUp loads the JSON vectors and fills the
// handshake roles before each test; the helpers turn hex fields into byte vectors, fixed arrays or
// CNG keys. The tests then follow the order of a handshake: shared secret, transcript with salts,
// keys and proofs, sealed traffic, identity signature. Each stage takes its inputs from the
// vectors rather than from the stage before, so a failure points at one stage.
class LinkKat : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring path = kvtest::exe_dir() + L"\\link_kat_vectors.json";
    const std::string text = kvtest::read_file(path);
    ASSERT_FALSE(text.empty()) << "no vectors: run the tests through ctest, which runs link_kat.py first";
    // With exceptions turned off, malformed JSON yields a discarded value, which the is_object
    // check below rejects.
    v_ = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(v_.is_object());
    std::array<uint8_t, 32> cr{}, hr{};
    copy("client_random", cr);
    copy("host_random", hr);
    roles_.client_random = cr;
    roles_.host_random = hr;
    copy("client_identity_public", roles_.client_identity);
    copy("host_identity_public", roles_.host_identity);
    roles_.client_flags = v_["client_flags"].get<uint32_t>();
  }

  // The check is EXPECT because ASSERT needs a void function. A name absent from the vectors
  // becomes a null entry, and get then throws, which fails the test.
  std::vector<uint8_t> bytes(const char* name) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(from_hex(v_[name].get<std::string>(), &out)) << name;
    return out;
  }
  template <size_t N>
  void copy(const char* name, std::array<uint8_t, N>& out) {
    // The size must match before the memcpy. A fatal failure here only leaves this helper, but
    // when SetUp made the call, gtest still skips the test body.
    const std::vector<uint8_t> b = bytes(name);
    ASSERT_EQ(b.size(), N) << name;
    memcpy(out.data(), b.data(), N);
  }
  template <size_t N>
  std::vector<uint8_t> vec(const std::array<uint8_t, N>& a) {
    return std::vector<uint8_t>(a.begin(), a.end());
  }

  // A CNG ECDH P-256 key from a fixed scalar and its public point.
  BCRYPT_KEY_HANDLE import_private(const char* scalar, const char* pub) {
    // The blob is an 8-byte header, X and Y together, then the scalar: 8 + 64 + 32 = 104 bytes.
    // The header is filled in first because the inserts below may reallocate the vector and leave
    // head dangling.
    std::vector<uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB));
    auto* head = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
    head->dwMagic = BCRYPT_ECDH_PRIVATE_P256_MAGIC;
    // Size in bytes of one coordinate, not of the whole key.
    head->cbKey = 32;
    const std::vector<uint8_t> xy = bytes(pub), d = bytes(scalar);
    blob.insert(blob.end(), xy.begin(), xy.end());
    blob.insert(blob.end(), d.begin(), d.end());
    return import(BCRYPT_ECCPRIVATE_BLOB, blob);
  }
  BCRYPT_KEY_HANDLE import_public(const char* pub) {
    // Same layout without the scalar, 8 + 64 = 72 bytes, and again the header is written before
    // the vector grows.
    std::vector<uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB));
    auto* head = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
    head->dwMagic = BCRYPT_ECDH_PUBLIC_P256_MAGIC;
    head->cbKey = 32;
    const std::vector<uint8_t> xy = bytes(pub);
    blob.insert(blob.end(), xy.begin(), xy.end());
    return import(BCRYPT_ECCPUBLIC_BLOB, blob);
  }
  BCRYPT_KEY_HANDLE import(LPCWSTR type, std::vector<uint8_t>& blob) {
    // Opened on first use and shared by all keys of the test.
    if (!alg_) BCryptOpenAlgorithmProvider(&alg_, BCRYPT_ECDH_P256_ALGORITHM, nullptr, 0);
    BCRYPT_KEY_HANDLE key = nullptr;
    EXPECT_TRUE(BCRYPT_SUCCESS(
        BCryptImportKeyPair(alg_, nullptr, type, &key, blob.data(), static_cast<ULONG>(blob.size()), 0)));
    // The fixture owns the handle, so callers must not destroy it. A failed import is stored as
    // null, which TearDown skips.
    keys_.push_back(key);
    return key;
  }
  // Keys go before the provider they were imported through.
  void TearDown() override {
    for (BCRYPT_KEY_HANDLE k : keys_)
      if (k) BCryptDestroyKey(k);
    if (alg_) BCryptCloseAlgorithmProvider(alg_, 0);
  }

  // Taken from the reference, so the sealing test does not depend on derive_link_keys.
  LinkKeys expected_keys() {
    LinkKeys k;
    copy("tcp_c2h", k.tcp_c2h);
    copy("tcp_h2c", k.tcp_h2c);
    copy("udp_c2h", k.udp_c2h);
    copy("udp_h2c", k.udp_h2c);
    return k;
  }

  nlohmann::json v_;
  HandshakeRoles roles_;
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  std::vector<BCRYPT_KEY_HANDLE> keys_;
};

TEST_F(LinkKat, EcdhSecretIsTheBigEndianXCoordinateBothWays) {
  uint8_t secret[32];
  ASSERT_TRUE(ecdh_shared_secret(import_private("client_ephemeral_private", "client_ephemeral_public"),
                                 import_public("host_ephemeral_public"), secret));
  EXPECT_EQ(std::vector<uint8_t>(secret, secret + 32), bytes("ecdh_secret"));
  ASSERT_TRUE(ecdh_shared_secret(import_private("host_ephemeral_private", "host_ephemeral_public"),
                                 import_public("client_ephemeral_public"), secret));
  EXPECT_EQ(std::vector<uint8_t>(secret, secret + 32), bytes("ecdh_secret"));
}

TEST_F(LinkKat, TranscriptSaltsKeysAndProofs) {
  const std::vector<uint8_t> secret = bytes("ecdh_secret");
  EXPECT_EQ(vec(link_transcript(roles_)), bytes("transcript"));
  EXPECT_EQ(vec(confirm_salt(roles_, secret.data())), bytes("confirm_salt"));
  EXPECT_EQ(vec(key_schedule_salt(roles_)), bytes("key_salt"));

  LinkKeys keys;
  ASSERT_TRUE(derive_link_keys(roles_, secret.data(), &keys));
  EXPECT_EQ(vec(keys.tcp_c2h), bytes("tcp_c2h"));
  EXPECT_EQ(vec(keys.tcp_h2c), bytes("tcp_h2c"));
  EXPECT_EQ(vec(keys.udp_c2h), bytes("udp_c2h"));
  EXPECT_EQ(vec(keys.udp_h2c), bytes("udp_h2c"));

  const std::vector<uint8_t> password = bytes("password");
  uint8_t c0[32], s0[32];
  // Built from a byte range, so a zero byte would not cut the password short.
  ASSERT_TRUE(password_proofs(std::string(password.begin(), password.end()), confirm_salt(roles_, secret.data()),
                              link_transcript(roles_), c0, s0));
  EXPECT_EQ(std::vector<uint8_t>(c0, c0 + 32), bytes("c0"));
  EXPECT_EQ(std::vector<uint8_t>(s0, s0 + 32), bytes("s0"));
}

TEST_F(LinkKat, SealedRecordAndDatagram) {
  const LinkKeys keys = expected_keys();
  const std::vector<uint8_t> cr = bytes("client_random"), hr = bytes("host_random");
  AeadSession client, host;
  // Each side passes its own random first and the peer's second, so the two calls mirror each
  // other.
  ASSERT_TRUE(client.start(keys, false, cr.data(), hr.data()));
  ASSERT_TRUE(host.start(keys, true, hr.data(), cr.data()));

  // A new session's first record is compared below, so the vector has to be the one for sequence
  // 0.
  ASSERT_EQ(v_["record_seq"].get<int>(), 0);
  const std::vector<uint8_t> plain = bytes("record_plain");
  std::vector<uint8_t> sealed;
  ASSERT_TRUE(client.seal_record_bytes(plain.data(), plain.size(), &sealed));
  EXPECT_EQ(sealed, bytes("record"));

  // The host opens the reference's record from a socket.
  kvtest::SocketPair s;
  const std::vector<uint8_t> record = bytes("record");
  ASSERT_TRUE(send_all(s.client, record.data(), record.size()));
  std::vector<uint8_t> opened;
  ASSERT_TRUE(host.open_record(s.host, &opened));
  EXPECT_EQ(opened, plain);

  const std::vector<uint8_t> dplain = bytes("datagram_plain");
  const int seq = v_["datagram_seq"].get<int>();
  std::vector<uint8_t> datagram;
  // Sequence numbers advance with each seal, so reaching number n takes n + 1 calls: for 2, the
  // calls produce 0, 1 and 2. Only the last datagram is compared.
  for (int i = 0; i <= seq; ++i) ASSERT_TRUE(host.seal_datagram(&datagram, dplain.data(), dplain.size()));
  EXPECT_EQ(datagram, bytes("datagram"));
  const std::vector<uint8_t> reference = bytes("datagram");
  // The client has opened no datagram before this one, so it must accept whatever sequence number
  // the reference used as its first.
  ASSERT_TRUE(client.open_datagram(reference.data(), reference.size(), &opened));
  EXPECT_EQ(opened, dplain);
}

TEST_F(LinkKat, IdentitySignatureOfTheReferenceVerifies) {
  const std::vector<uint8_t> pub = bytes("host_identity_public");
  std::vector<uint8_t> text = bytes("signed_text");
  const std::vector<uint8_t> sig = bytes("signature");
  EXPECT_TRUE(identity_verify(pub.data(), text.data(), text.size(), sig.data()));
  EXPECT_EQ(public_key_fingerprint(pub.data()).size(), 64u);
  // One flipped bit, with length, key and signature unchanged, shows that the verification covers
  // the text's content.
  text.back() ^= 1;
  EXPECT_FALSE(identity_verify(pub.data(), text.data(), text.size(), sig.data()));
}

}  // namespace
