/*
 * Builds and checks the fixed-layout datagrams used around a UDP path, judges candidate addresses
 * and ports, and simulates packet loss for tests. The builders and checks keep nothing between
 * calls, while the loss simulator lives per thread, so udp_drop_test shares no changing state
 * between threads.
 */
#include "core/link/UdpPath.h"
#include "core/base/ByteOrder.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/link/MediaFragments.h"
#include "core/net/Net.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

constexpr uint32_t kDropSeedMix = 0x9E3779B9u;

}  // namespace

std::vector<uint8_t> make_path_probe(bool answer) {
  std::vector<uint8_t> d(kPathProbeBytes, 0);
  put_u32(d.data(), kMediaMagic);
  d[16] = static_cast<uint8_t>(answer ? kFlagAnswer : kFlagProbe);
  return d;
}

std::vector<uint8_t> make_public_query(uint64_t id) {
  std::vector<uint8_t> d(kPublicDatagramBytes, 0);
  put_u32(d.data(), kPublicMagic);
  d[4] = kPublicKindQuery;
  for (int i = 0; i < 8; ++i) d[5 + i] = static_cast<uint8_t>(id >> (8 * i));
  return d;
}

bool parse_public_answer(const uint8_t* data, size_t length, Endpoint* out, uint64_t expected_id) {
  if (!out || !data || length != kPublicDatagramBytes) return false;
  if (std::string(reinterpret_cast<const char*>(data), 4) != "KVP1" || data[4] != kPublicKindAnswer) return false;
  const uint16_t port = static_cast<uint16_t>((data[5] << 8) | data[6]);
  const size_t n = data[7];
  // At most 16 host bytes fit in bytes 8 to 23, just before the id at 24. The port is big-endian,
  // so 0x1F 0x90 is 8080, while the id is little-endian.
  if (port == 0 || n < 1 || n > 16) return false;
  std::string host(reinterpret_cast<const char*>(data + 8), n);
  if (!std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) return false;
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= uint64_t{data[24 + i]} << (8 * i);
  if (expected_id != 0 && id != 0 && id != expected_id) return false;
  out->host = std::move(host);
  out->port = port;
  return true;
}

std::array<uint8_t, kRelayHeaderBytes> make_relay_header(const uint8_t* ticket) {
  std::array<uint8_t, kRelayHeaderBytes> h{};
  put_u32(h.data(), kRelayMagic);
  if (ticket) std::memcpy(h.data() + 4, ticket, kRelayTicketBytes);
  return h;
}

bool predict_peer_port(uint16_t first, uint16_t second, uint16_t* predicted) {
  if (first == 0 || second == 0 || first >= second) return false;
  const uint32_t step = static_cast<uint32_t>(second - first);
  if (step > 64) return false;
  // Assumes the next port lies one equal step further: 40000 and 40002 predict 40004. The 32-bit
  // sum lets a result past 65535 be refused instead of wrapping.
  const uint32_t p = uint32_t{first} + 2 * step;
  if (p == 0 || p > 65535) return false;
  if (predicted) *predicted = static_cast<uint16_t>(p);
  return true;
}

bool candidate_host_usable(const std::string& host, bool dual_stack_socket, bool allow_loopback) {
  if (host.empty()) return false;
  if (is_usable_ipv4(host)) return true;
  uint32_t v4 = 0;
  if (allow_loopback && parse_dotted_ipv4(host, &v4) && (v4 >> 24) == 127) return true;
  in6_addr a{};
  if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return false;
  return is_public_ipv6_source(a) && dual_stack_socket;
}

uint32_t DropSimulator::next() {
  uint32_t x = state_;
  x ^= x << 13;
  // A xorshift step: a nonzero state never becomes zero, but a zero state would stay zero.
  x ^= x >> 17;
  x ^= x << 5;
  state_ = x;
  return x;
}

bool DropSimulator::drop(uint32_t permille, int32_t burst) {
  if (left_ > 0) {
    --left_;
    return true;
  }
  if (permille == 0) return false;
  if (next() % 1000 < permille) {
    // This datagram is the first of the run, so a burst of 5 leaves four more to drop. A burst
    // below 1 counts as 2.
    left_ = (burst < 1 ? 2 : burst) - 1;
    return true;
  }
  return false;
}

bool udp_drop_test() {
  // Both settings are read once per process, so later changes have no effect. Text without a
  // leading number parses as 0, which turns dropping off.
  static const uint32_t permille = static_cast<uint32_t>(std::strtoul(get_env("KELVARON_UDP_DROP").c_str(), nullptr, 10));
  static const int32_t burst = static_cast<int32_t>(std::strtol(get_env("KELVARON_UDP_DROP_BURST").c_str(), nullptr, 10));
  if (permille == 0) return false;
  thread_local DropSimulator sim(static_cast<uint32_t>(GetCurrentThreadId()) ^ kDropSeedMix);
  return sim.drop(permille, burst);
}

}  // namespace kelvaron
