// Checks on P-256 values that arrive from outside (a peer's hello, a relay, a
// LAN beacon) before any of them reaches CNG: an import call is not relied on
// to refuse a point off the curve or coordinates outside the field, and a
// signature half of 0 or >= n is refused before verification.
#pragma once

#include <cstdint>

namespace kelvaron {

constexpr size_t kP256CoordBytes = 32;
constexpr size_t kP256PointBytes = 64;      // X then Y, big-endian
constexpr size_t kP256SignatureBytes = 64;  // r then s, big-endian

// X and Y each below p, and (X, Y) on the curve (so never the point at infinity).
bool p256_point_valid(const uint8_t* xy);

// r and s each in 1..n-1.
bool p256_signature_in_range(const uint8_t* rs);

// The 32-byte big-endian X coordinate of scalar x point: the raw ECDH secret.
// Checks the point and the scalar first. Returns 0 or an mbedTLS error code.
int p256_shared_x(const uint8_t* scalar, const uint8_t* peer_xy, uint8_t* out_x);

}  // namespace kelvaron
