/*
 * Turns the two sides' handshake values into fixed byte layouts, and derives link keys and
 * password proofs from such bytes. Both ends must supply the same values in the same
 * client-then-host order, since one differing byte gives unrelated output. Key derivation builds
 * its own salt, while the proofs take a salt and transcript prepared by the caller. No state is
 * kept between calls.
 */
#include "core/link/LinkKeySchedule.h"

#include <cstring>

#include "core/base/Hash.h"
#include "core/base/Log.h"

namespace kelvaron {
namespace {

// The puts must add up to exactly N: fewer leave zero bytes at the end, more would run past the
// array.
template <size_t N>
struct Writer {
  std::array<uint8_t, N> out{};
  size_t at = 0;
  void put(const void* data, size_t length) {
    memcpy(out.data() + at, data, length);
    at += length;
  }
  // Least significant byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02
  // 01.
  void put_u32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    put(b, 4);
  }
};

// The single-block case of HKDF-Expand, with the label as info and 0x01 as block counter. The
// label may have at most 31 bytes, leaving room for the counter.
bool expand(const uint8_t* prk, std::string_view label, std::array<uint8_t, kLinkKeyBytes>& out) {
  uint8_t info[32];
  memcpy(info, label.data(), label.size());
  info[label.size()] = 0x01;
  return hmac_sha256(prk, 32, info, label.size() + 1, out.data());
}

}  // namespace

std::array<uint8_t, kTranscriptBytes> link_transcript(const HandshakeRoles& r) {
  Writer<kTranscriptBytes> w;
  w.put(r.client_random.data(), 32);
  w.put(r.host_random.data(), 32);
  w.put_u32(r.peer_version);
  w.put_u32(r.client_flags);
  w.put(r.client_identity.data(), 64);
  w.put(r.host_identity.data(), 64);
  return w.out;
}

// The result contains the raw secret, so it needs the same care as the secret itself.
std::array<uint8_t, kConfirmSaltBytes> confirm_salt(const HandshakeRoles& r, const uint8_t* secret) {
  Writer<kConfirmSaltBytes> w;
  w.put(kConfirmLabel.data(), kConfirmLabel.size());
  w.put(secret, 32);
  w.put(r.client_random.data(), 32);
  w.put(r.host_random.data(), 32);
  return w.out;
}

std::array<uint8_t, kKeySaltBytes> key_schedule_salt(const HandshakeRoles& r) {
  Writer<kKeySaltBytes> w;
  w.put(r.client_random.data(), 32);
  w.put(r.host_random.data(), 32);
  w.put(r.client_identity.data(), 64);
  w.put(r.host_identity.data(), 64);
  return w.out;
}

bool derive_link_keys(const HandshakeRoles& roles, const uint8_t* secret, LinkKeys* out) {
  const std::array<uint8_t, kKeySaltBytes> salt = key_schedule_salt(roles);
  uint8_t prk[32];
  // HKDF-Extract: the salt is the HMAC key and the secret the message. The chain stops at the
  // first failure, leaving later keys unwritten, so on false the caller must use none of them.
  bool ok = hmac_sha256(salt.data(), salt.size(), secret, 32, prk) && expand(prk, kLabelTcpC2h, out->tcp_c2h) &&
            expand(prk, kLabelTcpH2c, out->tcp_h2c) && expand(prk, kLabelUdpC2h, out->udp_c2h) &&
            expand(prk, kLabelUdpH2c, out->udp_h2c);
  wipe(prk, sizeof prk);
  return ok;
}

bool password_proofs(std::string_view password, const std::array<uint8_t, kConfirmSaltBytes>& salt,
                     const std::array<uint8_t, kTranscriptBytes>& transcript, uint8_t* client_proof,
                     uint8_t* server_proof) {
  uint8_t k[kPbkdf2Bytes];
  if (!pbkdf2_sha256(password, salt.data(), salt.size(), kConfirmIterations, k)) {
    wipe(k, sizeof k);
    LOG_WARN("%s 0x%08lx", "PBKDF2", 0ul);
    return false;
  }
  uint8_t msg[1 + kTranscriptBytes];
  memcpy(msg + 1, transcript.data(), transcript.size());
  // Only this first byte differs between the two messages, so one side's proof cannot be echoed
  // back as the other's.
  msg[0] = 'C';
  bool ok = hmac_sha256(k, sizeof k, msg, sizeof msg, client_proof);
  msg[0] = 'S';
  ok = ok && hmac_sha256(k, sizeof k, msg, sizeof msg, server_proof);
  wipe(k, sizeof k);
  return ok;
}

}  // namespace kelvaron
