// Time-based one-time codes (RFC 6238 over RFC 4226): HMAC-SHA1 of the time
// step counter under the shared key, dynamically truncated to six digits.
//
// Stateless apart from the process-wide HMAC-SHA1 algorithm handle, opened
// once; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvaron {

constexpr int64_t kTotpStepSeconds = 30;

// HMAC-SHA1 through CNG; false when it cannot be computed.
bool hmac_sha1(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length, uint8_t out[20]);

// The six-digit code for a counter; false when the HMAC cannot be computed
// (no code then matches anything).
bool totp_code(const std::vector<uint8_t>& key, uint64_t counter, uint32_t* code);

// The time step of a wall-clock time in milliseconds since 1970.
inline uint64_t totp_step(int64_t wall_ms) {
  return wall_ms <= 0 ? 0 : static_cast<uint64_t>(wall_ms / 1000 / kTotpStepSeconds);
}

}  // namespace kelvaron
