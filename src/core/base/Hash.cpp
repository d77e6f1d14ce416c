/*
 * Computes SHA-256 digests and PBKDF2-HMAC-SHA256 keys through CNG. The two algorithm handles are
 * opened on first use, kept in function-local statics and shared by later calls. sha256_begin
 * makes the hash object that sha256 and sha256_file_range feed and finish themselves, while
 * sha256_feed_file and sha256_so_far work on one the caller holds between calls. An output buffer
 * holds a result only after the function has reported success.
 */
#include "core/base/Hash.h"

#include <algorithm>
#include <vector>

#include "core/base/Hex.h"

namespace kelvaron {

namespace {

// BCryptHashData takes a ULONG length; larger inputs go in pieces.
constexpr size_t kHashChunk = 1u << 30;

BCRYPT_ALG_HANDLE open_sha256(ULONG flags) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, flags))) return nullptr;
  return alg;
}

BCRYPT_ALG_HANDLE hmac_sha256_provider() {
  // PBKDF2 needs a provider opened with the HMAC flag, so it cannot share the plain SHA-256
  // handle. The static is set once even when threads race to the first call, and a failed open
  // stays null.
  static const BCRYPT_ALG_HANDLE alg = open_sha256(BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return alg;
}

}  // namespace

BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE alg = open_sha256(0);
  return alg;
}

UniqueHash sha256_begin() {
  BCRYPT_ALG_HANDLE alg = sha256_provider();
  if (alg == nullptr) return nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // With a null object buffer of size 0, CNG allocates the hash object's memory itself.
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) return nullptr;
  return UniqueHash(hash);
}

bool sha256(const void* data, size_t length, uint8_t* out) {
  // Null data is accepted only with length 0; the loop is then skipped and the result is the
  // digest of empty input.
  if (out == nullptr || (data == nullptr && length != 0)) return false;
  UniqueHash hash = sha256_begin();
  if (!hash) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < length;) {
    // An input of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
    const size_t piece = std::min(length - done, kHashChunk);
    if (!BCRYPT_SUCCESS(BCryptHashData(hash.get(), const_cast<PUCHAR>(bytes + done), static_cast<ULONG>(piece), 0)))
      return false;
    done += piece;
  }
  return BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), out, static_cast<ULONG>(kSha256Bytes), 0));
}

bool sha256_file_range(HANDLE file, uint64_t from, uint32_t length, uint8_t* digest) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(from);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
  UniqueHash hash = sha256_begin();
  if (!hash) return false;
  // At most 256 KiB is held at a time: a range of 600000 bytes is read as 262144, 262144 and 75712
  // when every read is full.
  std::vector<uint8_t> buffer(std::min<uint32_t>(length, 262144));
  uint32_t left = length;
  while (left > 0) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(left, buffer.size()));
    // At the end of the file ReadFile succeeds with 0 bytes, so without the test of got a short
    // file would loop forever.
    if (!ReadFile(file, buffer.data(), want, &got, nullptr) || got == 0) return false;
    if (!BCRYPT_SUCCESS(BCryptHashData(hash.get(), buffer.data(), got, 0))) return false;
    left -= got;
  }
  return BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest, static_cast<ULONG>(kSha256Bytes), 0));
}

bool sha256_feed_file(void* hash, HANDLE file, uint64_t from, uint64_t length) {
  if (!hash) return false;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(from);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
  // The minimum is taken in 64 bits before the cast, so a length above 4 GiB is not cut where
  // size_t has 32 bits.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length, 1u << 20)));
  uint64_t left = length;
  while (left > 0) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(left, buffer.size()));
    if (!ReadFile(file, buffer.data(), want, &got, nullptr) || got == 0) return false;
    // After a failure the hash may already have taken part of the range, so its later digest would
    // not stand for the whole.
    if (!BCRYPT_SUCCESS(BCryptHashData(hash, buffer.data(), got, 0))) return false;
    left -= got;
  }
  return true;
}

bool sha256_so_far(void* hash, uint8_t* out) {
  if (!hash) return false;
  BCRYPT_HASH_HANDLE copy = nullptr;
  // A finished hash object takes no more data, so a duplicate is finished and the caller's hash
  // stays open.
  if (!BCRYPT_SUCCESS(BCryptDuplicateHash(hash, &copy, nullptr, 0, 0))) return false;
  const UniqueHash owner(copy);
  return BCRYPT_SUCCESS(BCryptFinishHash(copy, out, static_cast<ULONG>(kSha256Bytes), 0));
}

std::string sha256_hex(const void* data, size_t length) {
  uint8_t digest[kSha256Bytes];
  if (!sha256(data, length, digest)) return {};
  return to_hex(digest, sizeof digest);
}

bool pbkdf2_sha256(std::string_view password, const uint8_t* salt, size_t salt_length, uint32_t iterations,
                   uint8_t* out) {
  BCRYPT_ALG_HANDLE alg = hmac_sha256_provider();
  if (alg == nullptr || out == nullptr || iterations == 0 || (salt == nullptr && salt_length != 0)) return false;
  // CNG takes both lengths as ULONG; without this test the casts below would silently drop the
  // high bits.
  if (password.size() > 0xFFFFFFFFu || salt_length > 0xFFFFFFFFu) return false;
  // CNG takes non-const buffers but only reads them.
  auto* password_bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(password.data()));
  return BCRYPT_SUCCESS(BCryptDeriveKeyPBKDF2(alg, password.empty() ? nullptr : password_bytes,
                                              static_cast<ULONG>(password.size()), const_cast<PUCHAR>(salt),
                                              static_cast<ULONG>(salt_length), iterations, out,
                                              static_cast<ULONG>(kPbkdf2Bytes), 0));
}

}  // namespace kelvaron
