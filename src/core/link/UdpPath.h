// The small datagrams and rules of a link's UDP path that stand apart from
// the link object: path probes and answers, the public-address query, the
// UDP relay's framing, the NAT port-step prediction, which addresses may be
// probed, and the loss simulation of the test switches.
//
// Pure functions, except udp_drop_test, whose generator is per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/Endpoint.h"

namespace kelvaron {

constexpr uint32_t kPublicMagic = 0x3150564B;  // "KVP1" as a little-endian u32
constexpr size_t kPublicDatagramBytes = 32;
constexpr uint8_t kPublicKindQuery = 1;
constexpr uint8_t kPublicKindAnswer = 2;

constexpr uint32_t kRelayMagic = 0x3152564B;  // "KVR1"
constexpr size_t kRelayTicketBytes = 16;
constexpr size_t kRelayHeaderBytes = 20;

constexpr size_t kPathProbeBytes = 36;
constexpr size_t kMaxPeerCandidates = 10;

// The plaintext of a path probe (flags 2) or its answer (flags 4): "KV03",
// the flags at offset 16, every other byte 0.
std::vector<uint8_t> make_path_probe(bool answer);

// The 32-byte public-address query: "KVP1", kind 1, the u64 identifier.
std::vector<uint8_t> make_public_query(uint64_t id);
// The 32-byte "KVP1" answer (kind 2) of the public-address server. With an
// expected identifier (not 0) the answer's must be 0 or equal to it.
bool parse_public_answer(const uint8_t* data, size_t length, Endpoint* out, uint64_t expected_id);

// "KVR1" followed by the relay's 16-byte ticket.
std::array<uint8_t, kRelayHeaderBytes> make_relay_header(const uint8_t* ticket);

// The port a NAT that hands out ports in steps will most likely give the
// next mapping: first + 2 x (second - first), when 0 < second - first <= 64
// and the result is a port. False when there is no prediction.
bool predict_peer_port(uint16_t first, uint16_t second, uint16_t* predicted);

// Whether a candidate host may be probed: a usable IPv4 address, or a global
// IPv6 address (2000::/3 outside 2002::/16, 2001:0::/32 and 2001:db8::/32)
// when the link's socket is dual-stack. Loopback is no candidate (a peer must
// not make the link send to this computer's own services) unless
// `allow_loopback`, which only test builds set, for two links on one machine.
bool candidate_host_usable(const std::string& host, bool dual_stack_socket, bool allow_loopback = false);

// The loss simulation of the KELVARON_UDP_DROP switches: a 32-bit xorshift
// generator (13, 17, 5) and a burst counter.
class DropSimulator {
 public:
  explicit DropSimulator(uint32_t seed) : state_(seed ? seed : 1) {}
  // True when this datagram is to be dropped: while a burst runs, or when the
  // next value modulo 1000 is below `permille` (a burst of `burst` starts).
  bool drop(uint32_t permille, int32_t burst);

 private:
  uint32_t next();
  uint32_t state_;
  int32_t left_ = 0;
};

// The process's switches (read once) with one generator per thread, seeded
// with the thread identifier XOR 0x9E3779B9. False when simulation is off.
bool udp_drop_test();

}  // namespace kelvaron
