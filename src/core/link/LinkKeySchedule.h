// The byte strings the link handshake derives its keys and password proofs
// from. Pure functions of their inputs, so both ends (and a reference made
// outside this program) compute the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/link/AeadSession.h"

namespace kelvaron {

constexpr uint32_t kLinkVersion = 5;
constexpr size_t kHelloBytes = 236;
constexpr size_t kHelloSignedBytes = 172;
constexpr size_t kTranscriptBytes = 200;
constexpr size_t kConfirmSaltBytes = 115;
constexpr size_t kKeySaltBytes = 192;
constexpr size_t kProofBytes = 32;
constexpr uint32_t kConfirmIterations = 100000;

// Offsets in a hello.
constexpr size_t kHelloMagicAt = 0;
constexpr size_t kHelloVersionAt = 4;
constexpr size_t kHelloFlagsAt = 8;
constexpr size_t kHelloEcdhAt = 12;
constexpr size_t kHelloRandomAt = 76;
constexpr size_t kHelloIdentityAt = 108;
constexpr size_t kHelloSignatureAt = 172;
constexpr uint32_t kHelloFlagBound = 1;

// The values both ends share; changing any of them breaks every peer.
inline constexpr std::string_view kConfirmLabel = "kelvaron link pw v5";
inline constexpr std::string_view kLabelTcpC2h = "kv5 tcp ctl2hst";
inline constexpr std::string_view kLabelTcpH2c = "kv5 tcp hst2ctl";
inline constexpr std::string_view kLabelUdpC2h = "kv5 udp ctl2hst dgm";
inline constexpr std::string_view kLabelUdpH2c = "kv5 udp hst2ctl dgm";
constexpr uint8_t kUdpSaltXor = 0xA5;  // first salt byte of UDP vs TCP
static_assert(kConfirmLabel.size() == 19);
static_assert(kLabelTcpC2h.size() == 15 && kLabelTcpH2c.size() == 15);
static_assert(kLabelUdpC2h.size() == 19 && kLabelUdpH2c.size() == 19);

// The parts of both hellos the derivations read, arranged by role.
struct HandshakeRoles {
  std::array<uint8_t, 32> client_random{};
  std::array<uint8_t, 32> host_random{};
  std::array<uint8_t, 64> client_identity{};
  std::array<uint8_t, 64> host_identity{};
  uint32_t peer_version = kLinkVersion;
  uint32_t client_flags = 0;
};

std::array<uint8_t, kTranscriptBytes> link_transcript(const HandshakeRoles& roles);
std::array<uint8_t, kConfirmSaltBytes> confirm_salt(const HandshakeRoles& roles, const uint8_t* secret);
std::array<uint8_t, kKeySaltBytes> key_schedule_salt(const HandshakeRoles& roles);

// HKDF-SHA256 with one output block per key: PRK = HMAC(salt, secret),
// key = HMAC(PRK, label || 0x01).
bool derive_link_keys(const HandshakeRoles& roles, const uint8_t* secret, LinkKeys* out);

// K = PBKDF2(password, salt, 100000); C = HMAC(K, 'C' || T); S = HMAC(K, 'S' || T).
// Logs "PBKDF2" when the derivation fails.
bool password_proofs(std::string_view password, const std::array<uint8_t, kConfirmSaltBytes>& salt,
                     const std::array<uint8_t, kTranscriptBytes>& transcript, uint8_t* client_proof,
                     uint8_t* server_proof);

}  // namespace kelvaron
