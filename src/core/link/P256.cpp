/*
 * Checks raw big-endian P-256 points and signature halves and computes the raw ECDH secret, all
 * through mbedTLS. Each public function loads a curve group of its own into wrappers that free
 * themselves on every return path, so nothing is kept between calls. Points enter through
 * read_point, which only decodes them; the curve check has to follow before a point is multiplied.
 */
#include "core/link/P256.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>

#include "core/base/Random.h"

namespace kelvaron {
namespace {

// RAII over the mbedTLS structures used here.
struct Group {
  mbedtls_ecp_group grp;
  Group() { mbedtls_ecp_group_init(&grp); }
  ~Group() { mbedtls_ecp_group_free(&grp); }
  bool load() { return mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0; }
};

struct Point {
  mbedtls_ecp_point p;
  Point() { mbedtls_ecp_point_init(&p); }
  ~Point() { mbedtls_ecp_point_free(&p); }
};

struct Mpi {
  mbedtls_mpi m;
  Mpi() { mbedtls_mpi_init(&m); }
  ~Mpi() { mbedtls_mpi_free(&m); }
};

// Z = 1 makes X and Y the affine coordinates in mbedTLS's projective form. No range or curve check
// happens here.
int read_point(const uint8_t* xy, Point& out) {
  int ret = mbedtls_mpi_read_binary(&out.p.X, xy, kP256CoordBytes);
  if (ret == 0) ret = mbedtls_mpi_read_binary(&out.p.Y, xy + kP256CoordBytes, kP256CoordBytes);
  if (ret == 0) ret = mbedtls_mpi_lset(&out.p.Z, 1);
  return ret;
}

// The scalar multiplication uses randomised coordinates as a side-channel
// counter-measure; its randomness comes from the system generator.
int system_rng(void*, unsigned char* out, size_t length) {
  return random_bytes(out, length) ? 0 : MBEDTLS_ERR_ECP_RANDOM_FAILED;
}

// Accepts 1 <= v < n, where n is grp.N, so the group must be loaded first.
bool in_signature_range(const mbedtls_ecp_group& grp, const uint8_t* half) {
  Mpi v;
  if (mbedtls_mpi_read_binary(&v.m, half, kP256CoordBytes) != 0) return false;
  return mbedtls_mpi_cmp_int(&v.m, 1) >= 0 && mbedtls_mpi_cmp_mpi(&v.m, &grp.N) < 0;
}

}  // namespace

bool p256_point_valid(const uint8_t* xy) {
  if (!xy) return false;
  Group g;
  Point q;
  if (!g.load() || read_point(xy, q) != 0) return false;
  // Checks 0 <= X, Y < p and Y^2 = X^3 - 3X + b; Z = 1, so never infinity.
  return mbedtls_ecp_check_pubkey(&g.grp, &q.p) == 0;
}

bool p256_signature_in_range(const uint8_t* rs) {
  if (!rs) return false;
  Group g;
  if (!g.load()) return false;
  return in_signature_range(g.grp, rs) && in_signature_range(g.grp, rs + kP256CoordBytes);
}

int p256_shared_x(const uint8_t* scalar, const uint8_t* peer_xy, uint8_t* out_x) {
  Group g;
  Point q;
  Mpi d, z;
  // Each step runs only while ret is 0: the first error code reaches the caller, and the
  // multiplication never sees an unchecked point or scalar.
  int ret = mbedtls_ecp_group_load(&g.grp, MBEDTLS_ECP_DP_SECP256R1);
  if (ret == 0) ret = read_point(peer_xy, q);
  if (ret == 0) ret = mbedtls_ecp_check_pubkey(&g.grp, &q.p);
  if (ret == 0) ret = mbedtls_mpi_read_binary(&d.m, scalar, kP256CoordBytes);
  if (ret == 0) ret = mbedtls_ecp_check_privkey(&g.grp, &d.m);
  if (ret == 0) ret = mbedtls_ecdh_compute_shared(&g.grp, &z.m, &q.p, &d.m, system_rng, nullptr);
  // Pads with leading zeros, so a small X still fills all 32 bytes.
  if (ret == 0) ret = mbedtls_mpi_write_binary(&z.m, out_x, kP256CoordBytes);
  return ret;  // mbedtls_mpi_free wipes the scalar and the secret
}

}  // namespace kelvaron
