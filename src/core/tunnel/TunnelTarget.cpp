/*
 * Takes a forwarding target from text to a connected socket in separate steps: split host and
 * port, build a socket address without any name lookup, judge that address, connect to it. The
 * connect functions do not judge the address themselves, so the caller asks tunnel_address_allowed
 * between tunnel_target_address and connect_tunnel_address. Failures travel as small reason
 * numbers, which tunnel_refusal_text turns into the user's message.
 */
#include "core/tunnel/TunnelTarget.h"

#include <cstring>

#include "core/base/Text.h"
#include "core/net/Net.h"

namespace kelvaron {

namespace {

bool all_digits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool parse_tunnel_target(const std::string& text, TunnelTarget* out) {
  if (text.empty()) return false;
  std::string host;
  std::string port;
  if (text[0] == '[') {
    const size_t close = text.find(']');
    // For "[::1]:3389" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6. The size test keeps the look at close + 1 inside the text.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.find(':');
    // A second colon means an IPv6 address without brackets, where address and port cannot be told
    // apart.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // These tests must come before std::stoul: with one to five digits it cannot throw, and the
  // value is at most 99999.
  if (host.empty() || port.empty() || port.size() > 5 || !all_digits(port)) return false;
  const unsigned long value = std::stoul(port);
  if (value < 1 || value > 65535) return false;
  // Written only on success; a null out just validates the text.
  if (out) {
    out->host = host;
    out->port = static_cast<uint16_t>(value);
  }
  return true;
}

bool tunnel_target_address(const std::string& host, uint16_t port, sockaddr_storage* out, int* length) {
  sockaddr_storage address{};
  int size = 0;
  const std::string text = host == "localhost" ? std::string("127.0.0.1") : host;
  // A colon occurs in every IPv6 literal and in no dotted IPv4 address, so it picks the family.
  if (text.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) != 1) return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof(sockaddr_in6);
  } else {
    uint32_t value = 0;
    if (!parse_dotted_ipv4(text, &value)) return false;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    // The parsed value is in host byte order, while the socket structure wants network order.
    v4->sin_addr.s_addr = htonl(value);
    v4->sin_port = htons(port);
    size = sizeof(sockaddr_in);
  }
  if (out) *out = address;
  if (length) *length = size;
  return true;
}

bool tunnel_address_allowed(const sockaddr_storage& address, bool allow_private) {
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    // The only IPv6 address accepted is ::1; allow_private changes nothing for this family.
    return std::memcmp(&v6.sin6_addr, &in6addr_loopback, sizeof(in6_addr)) == 0;
  }
  if (address.ss_family != AF_INET) return false;
  const uint32_t value = ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
  if (value >> 24 == 127) return true;
  return allow_private && is_private_ipv4(dotted_ipv4(value));
}

SOCKET connect_tunnel_address(const sockaddr_storage& address, int length, const std::atomic<bool>* cancel,
                              uint32_t* reason) {
  // The lambda below holds this by reference, so a later change to 1 reaches the caller through
  // failed. Failure is returned as 0, not as INVALID_SOCKET.
  uint32_t why = 2;
  auto failed = [&](SOCKET s) -> SOCKET {
    if (s != INVALID_SOCKET) closesocket(s);
    if (reason) *reason = why;
    return 0;
  };
  SOCKET s = socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return failed(s);
  u_long on = 1;
  // In non-blocking mode connect returns at once with WSAEWOULDBLOCK while the attempt goes on,
  // which leaves the loop below free to watch the deadline and the cancel flag.
  if (ioctlsocket(s, FIONBIO, &on) != 0) return failed(s);
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), length) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
    return failed(s);
  }
  const int64_t deadline = now_ms() + kTunnelConnectMs;
  while (now_ms() < deadline) {
    if (cancel && cancel->load()) return failed(s);
    fd_set writable;
    fd_set broken;
    // select overwrites both sets, so they are filled again each round. Winsock reports a finished
    // connect in the writable set and a failed one in the exception set, hence the two.
    FD_ZERO(&writable);
    FD_ZERO(&broken);
    FD_SET(s, &writable);
    FD_SET(s, &broken);
    timeval wait{0, kTunnelConnectPollMs * 1000};
    const int ready = select(0, nullptr, &writable, &broken, &wait);
    if (ready < 0) return failed(s);
    if (ready == 0) continue;
    int error = 0;
    int size = sizeof(error);
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
    if (error == WSAECONNREFUSED) {
      why = 1;
      return failed(s);
    }
    if (error != 0 || !FD_ISSET(s, &writable)) return failed(s);
    u_long off = 0;
    // The caller gets a blocking socket, so the mode set for the connect is undone here.
    ioctlsocket(s, FIONBIO, &off);
    BOOL nodelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof(nodelay));
    return s;
  }
  return failed(s);
}

SOCKET connect_tunnel_target(const std::string& host, uint16_t port, const std::atomic<bool>* cancel,
                             uint32_t* reason) {
  sockaddr_storage address{};
  int length = 0;
  if (!tunnel_target_address(host, port, &address, &length)) {
    if (reason) *reason = 2;
    return 0;
  }
  return connect_tunnel_address(address, length, cancel, reason);
}

std::wstring tunnel_refusal_text(uint32_t reason, const std::string& target) {
  const std::wstring shown = utf8_to_wide(target);
  const bool desktop = target == "127.0.0.1:3389";
  switch (reason) {
    case 1: return desktop ? L"对方未开启 Windows 远程桌面" : format_text(L"对方 %1 无服务响应", {shown});
    // Loopback addresses are in the allowed set whatever the flag, so a refusal for one is worded
    // as a missing permission rather than a forbidden address.
    case 3:
      if (desktop || starts_with(target, "127.") || starts_with(target, "localhost")) return L"对方未授予端口转发权限";
      return format_text(L"对方未允许访问 %1", {shown});
    case 4: return L"转发连接数已达上限";
    default: return format_text(L"对方无法连接 %1", {shown});
  }
}

}  // namespace kelvaron
