// The ceiling the required hashing sets for the benchmarks that move files:
// the platform's own SHA-256 (CNG) on one thread, over the same chunk size,
// measured in the same run.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/base/Hash.h"

namespace bench {

// MB/s of one SHA-256 pass over `bytes` fed in pieces of `piece` bytes; 0
// when CNG refused.
inline double sha256_mbps(uint64_t bytes, size_t piece = 262144) {
  std::vector<uint8_t> block(piece);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131);
  kelvaron::UniqueHash hash = kelvaron::sha256_begin();
  if (!hash) return 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t done = 0; done < bytes; done += block.size()) {
    if (!BCRYPT_SUCCESS(BCryptHashData(hash.get(), block.data(), static_cast<ULONG>(block.size()), 0))) return 0;
  }
  uint8_t digest[kelvaron::kSha256Bytes];
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest, sizeof digest, 0))) return 0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
}

// The lower of the two references, the one a ratio is judged against.
inline double lower_reference(double a, double b) { return a > 0 && (b <= 0 || a < b) ? a : b; }

}  // namespace bench
