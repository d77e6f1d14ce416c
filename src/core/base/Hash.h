// SHA-256 and PBKDF2-HMAC-SHA256 through the system's CNG providers.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvaron {

constexpr size_t kSha256Bytes = 32;
constexpr size_t kPbkdf2Bytes = 32;

struct HashHandleCloser {
  void operator()(void* hash) const { BCryptDestroyHash(hash); }
};
// An incremental CNG hash object; destroyed with its owner.
using UniqueHash = std::unique_ptr<void, HashHandleCloser>;

// The process-wide SHA-256 algorithm, opened on first use. When opening fails
// it stays empty for the life of the process and every SHA-256 call fails.
BCRYPT_ALG_HANDLE sha256_provider();

// A new SHA-256 hash object for the caller to feed (BCryptHashData) and finish
// (BCryptFinishHash into kSha256Bytes); empty on failure.
UniqueHash sha256_begin();

// Digest of `length` bytes at `data` into `out` (kSha256Bytes).
bool sha256(const void* data, size_t length, uint8_t* out);

// Digest of the `length` bytes of an open file from offset `from` into
// `digest` (kSha256Bytes); moves the file pointer. Fails when the file ends
// before them.
bool sha256_file_range(HANDLE file, uint64_t from, uint32_t length, uint8_t* digest);

// Feeds the `length` bytes of an open file from offset `from` into an
// incremental hash; moves the file pointer. Fails when the file ends before them.
bool sha256_feed_file(void* hash, HANDLE file, uint64_t from, uint64_t length);

// The digest of what an incremental hash has been fed so far (kSha256Bytes
// into `out`); the hash itself can be fed on.
bool sha256_so_far(void* hash, uint8_t* out);

// 64 lower-case hexadecimal characters, or empty text on failure.
std::string sha256_hex(const void* data, size_t length);

// PBKDF2-HMAC-SHA256 over the password's bytes, deriving kPbkdf2Bytes into
// `out`. Fails for 0 iterations.
bool pbkdf2_sha256(std::string_view password, const uint8_t* salt, size_t salt_length, uint32_t iterations,
                   uint8_t* out);

}  // namespace kelvaron
