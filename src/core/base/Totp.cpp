/*
 * Computes one-time codes by running the counter through a keyed hash and cutting six digits out
 * of the digest. Both functions report failure through their result, and totp_code sets its output
 * only on success.
 */
#include "core/base/Totp.h"

#include <windows.h>
#include <bcrypt.h>

namespace kelvaron {

namespace {

// The first call opens the provider and later calls share it. A failed open is remembered too, so
// hashing then fails for the life of the process.
BCRYPT_ALG_HANDLE hmac_sha1_provider() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
      return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    return h;
  }();
  return alg;
}

}  // namespace

bool hmac_sha1(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length, uint8_t out[20]) {
  BCRYPT_ALG_HANDLE alg = hmac_sha1_provider();
  if (!alg || !key || key_length == 0 || !out) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, const_cast<PUCHAR>(key), static_cast<ULONG>(key_length),
                                       0)))
    return false;
  const bool ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(length), 0)) &&
                  BCRYPT_SUCCESS(BCryptFinishHash(hash, out, 20, 0));
  BCryptDestroyHash(hash);
  return ok;
}

bool totp_code(const std::vector<uint8_t>& key, uint64_t counter, uint32_t* code) {
  uint8_t message[8];
  // The counter is hashed as eight bytes, most significant first.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  uint8_t digest[20];
  if (!code || !hmac_sha1(key.data(), key.size(), message, sizeof message, digest)) return false;
  // The offset is 0 to 15, so the four bytes read end at index 18 at most, within the 20-byte
  // digest. A result of 42 stands for the code "000042".
  const int offset = digest[19] & 0x0F;
  const uint32_t value = (static_cast<uint32_t>(digest[offset] & 0x7F) << 24) |
                         (static_cast<uint32_t>(digest[offset + 1]) << 16) |
                         (static_cast<uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
  *code = value % 1000000;
  return true;
}

}  // namespace kelvaron
