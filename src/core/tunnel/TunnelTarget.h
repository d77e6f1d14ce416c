// Targets of forwarded connections: the text the user gives ("host:port" or
// "[v6]:port"), the set of addresses the host agrees to connect to, and the
// host's connect with a deadline and a cancel flag.
//
// The host never resolves names: a target is "localhost" or a literal
// address, parsed strictly once; the allowed set is judged on that parsed
// address and the connect goes to that same address. Free functions; any
// thread.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace kelvaron {

constexpr int kTunnelConnectMs = 5000;
constexpr int kTunnelConnectPollMs = 100;

struct TunnelTarget {
  std::string host;
  uint16_t port = 0;
};

// "host:port" with exactly one colon, or "[host]:port"; a non-empty host and
// a port of 1 to 5 decimal digits from 1 to 65535.
bool parse_tunnel_target(const std::string& text, TunnelTarget* out);

// The address the host would connect to: "localhost" is 127.0.0.1, a text
// with a colon must be an IPv6 literal, any other an IPv4 literal (strict
// dotted decimal). false for anything else, names included.
bool tunnel_target_address(const std::string& host, uint16_t port, sockaddr_storage* out, int* length);

// Whether the host may connect to that address: 127.0.0.0/8 and ::1, and
// with `allow_private` the private IPv4 networks as well.
bool tunnel_address_allowed(const sockaddr_storage& address, bool allow_private);

// Connects within kTunnelConnectMs, looking at `cancel` every 100 ms. On
// failure returns 0 with `reason` 1 (refused) or 2 (anything else); on
// success a blocking socket with TCP_NODELAY.
SOCKET connect_tunnel_address(const sockaddr_storage& address, int length, const std::atomic<bool>* cancel,
                              uint32_t* reason);
// The same for a host text (parsed with tunnel_target_address).
SOCKET connect_tunnel_target(const std::string& host, uint16_t port, const std::atomic<bool>* cancel,
                             uint32_t* reason);

// The text the controller's session pane shows for a refusal of `target`.
std::wstring tunnel_refusal_text(uint32_t reason, const std::string& target);

}  // namespace kelvaron
