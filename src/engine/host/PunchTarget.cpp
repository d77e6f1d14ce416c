/*
 * Sorts address literals into scopes and decides from them whether a punch may dial the peer. The
 * text is parsed and not resolved, so a host name ends as Unusable. Plain IPv4 and IPv4-mapped
 * IPv6 share one classifier, and the decision sets the peer's scope against that of the host's own
 * reported address.
 */
#include "engine/host/PunchTarget.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

namespace kelvaron {

namespace {

AddressScope v4_scope(uint32_t a) {
  const uint32_t b0 = a >> 24, b1 = (a >> 16) & 0xFF;
  if (b0 == 127) return AddressScope::Loopback;
  if (b0 == 0 || b0 >= 224 || a == 0xFFFFFFFFu) return AddressScope::Unusable;  // unspecified, multicast, reserved
  if (b0 == 169 && b1 == 254) return AddressScope::Unusable;                     // link-local
  // The masks cut ranges out of the second octet: 172.20.x.x gives 20 & 0xF0 = 16 and is private,
  // 172.32.x.x gives 32 and is not; 100.100.x.x gives 100 & 0xC0 = 64 and counts as private too.
  if (b0 == 10 || (b0 == 172 && (b1 & 0xF0) == 16) || (b0 == 192 && b1 == 168) || (b0 == 100 && (b1 & 0xC0) == 64)) {
    return AddressScope::Private;
  }
  return AddressScope::Public;
}

}  // namespace

AddressScope address_scope(const std::string& text) {
  std::string host = text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return v4_scope(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return AddressScope::Unusable;
  const uint8_t* b = v6.s6_addr;
  bool zero_head = true;
  for (int i = 0; i < 10; ++i) zero_head = zero_head && b[i] == 0;
  if (zero_head && b[10] == 0xFF && b[11] == 0xFF) {  // IPv4-mapped
    return v4_scope(uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15]);
  }
  bool all_zero = zero_head && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (all_zero && b[15] == 1) return AddressScope::Loopback;
  if (all_zero && b[15] == 0) return AddressScope::Unusable;
  if (b[0] == 0xFF) return AddressScope::Unusable;                        // multicast
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressScope::Unusable;  // link-local
  if ((b[0] & 0xFE) == 0xFC) return AddressScope::Private;               // unique local
  return AddressScope::Public;
}

bool punch_target_allowed(const std::string& peer, const std::string& own_public) {
  const AddressScope scope = address_scope(peer);
  if (scope == AddressScope::Unusable) return false;
  // Unusable peers are already refused here, so an own address that cannot be parsed matches no
  // peer and leaves only the public ones.
  return scope == AddressScope::Public || scope == address_scope(own_public);
}

}  // namespace kelvaron
