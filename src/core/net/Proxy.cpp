/*
 * Turns a connected socket to a proxy into a tunnel to a target host, by HTTP CONNECT or SOCKS5,
 * and opens WinHTTP sessions that use the same proxy record. The two negotiate functions hold the
 * protocol work and leave the socket open whatever happens, while the two dialers wrap them and
 * close it on failure. Both negotiations consume the proxy's answer to its last byte and no
 * further, because the next byte on the socket belongs to the tunnelled protocol.
 */
#include "core/net/Proxy.h"

#include <vector>

#include "core/base/Base64.h"
#include "core/net/Net.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

constexpr wchar_t kUserAgent[] = L"Kelvaron";

// Always returns false, so a caller can store the reason and leave in one return statement; a null
// error pointer just drops the text.
bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// send may take only part of the data, so the loop goes on from the first unsent byte until all of
// it is handed over.
bool send_bytes(SOCKET s, const char* data, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    const int n = send(s, data + sent, static_cast<int>(length - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool send_bytes(SOCKET s, const std::string& bytes) { return send_bytes(s, bytes.data(), bytes.size()); }

// A close by the peer (0) and an error or time-out (negative) both end in false, and the bytes
// read so far are lost to the caller.
bool recv_exact(SOCKET s, unsigned char* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    const int n = recv(s, reinterpret_cast<char*>(buffer) + got, static_cast<int>(length - got), 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Looks only at the first digit after the first blank: "HTTP/1.1 200 OK" has its blank at index 8
// and '2' at index 9, so it passes, as would 204.
bool is_2xx_status_line(const std::string& line) {
  if (line.size() < 7 || line.compare(0, 7, "HTTP/1.") != 0) return false;
  const size_t blank = line.find(' ');
  return blank != std::string::npos && blank + 1 < line.size() && line[blank + 1] == '2';
}

}  // namespace

std::string proxy_describe(const ProxyConfig& proxy) {
  if (!proxy.active()) return {};
  return std::to_string(proxy.type) + "|" + proxy.host + "|" + std::to_string(proxy.port) + "|" + proxy.user + "|" +
         proxy.password;
}

bool http_connect_negotiate(SOCKET s, const ProxyConfig& proxy, const std::string& host, uint16_t port,
                            std::string* error) {
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its own colons apart
  // from the port's: "::1" with port 443 becomes "[::1]:443".
  const std::string authority =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.user.empty()) {
    std::string login;
    base64_encode(proxy.user + ":" + proxy.password, &login);
    request += "Proxy-Authorization: Basic " + login + "\r\n";
  }
  request += "\r\n";
  if (!send_bytes(s, request)) return fail(error, "send to the proxy failed");

  std::vector<char> line(kProxyLineBytes);
  if (recv_line(s, line.data(), kProxyLineBytes, kProxyLineTimeoutMs) < 0) {
    return fail(error, "no answer from the proxy");
  }
  // Copied out now because the header loop below reuses the same buffer; the status is judged only
  // once the headers have been read.
  const std::string status = line.data();
  // The answer must end within kProxyMaxHeaderLines header lines. Stopping
  // early and going on would hand the rest of the proxy's answer to whatever
  // speaks next on this socket (the relay protocol, the link handshake).
  for (int lines = 0;; ++lines) {
    const int n = recv_line(s, line.data(), kProxyLineBytes, kProxyLineTimeoutMs);
    if (n < 0) return fail(error, "proxy answer cut off");
    // An empty line ends the headers. It is tested before the limit, so exactly 64 header lines
    // followed by the empty one still pass, and a 65th fails.
    if (n == 0) break;
    if (lines + 1 > kProxyMaxHeaderLines) return fail(error, "proxy answer cut off");
  }
  if (!is_2xx_status_line(status)) return fail(error, "proxy refused: " + status.substr(0, 80));
  return true;
}

SOCKET http_connect_proxy(SOCKET s, const ProxyConfig& proxy, const std::string& host, uint16_t port,
                          std::string* error) {
  if (http_connect_negotiate(s, proxy, host, port, error)) return s;
  close_socket(s);
  return 0;
}

// Runs in strict order: greeting, login if the proxy picks it, connect request, reply. Each step
// reads exactly the bytes its answer has, so a false return may leave the socket in
// mid-conversation, fit only for closing.
bool socks5_negotiate(SOCKET s, const ProxyConfig& proxy, const std::string& host, uint16_t port, std::string* error) {
  const bool with_login = !proxy.user.empty();
  // Offers "no login" (0) and, with a user set, also "user name and password" (2). The explicit
  // lengths are needed because the texts contain NUL bytes.
  const std::string greeting = with_login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (!send_bytes(s, greeting)) return fail(error, "send to the proxy failed");

  unsigned char answer[4];
  if (!recv_exact(s, answer, 2) || answer[0] != 0x05) return fail(error, "not a SOCKS5 proxy");
  if (answer[1] == 0x02) {
    if (!with_login) return fail(error, "the proxy wants a user name and password");
    // Each length travels in a single byte, so longer values are cut to 255 bytes to keep the
    // length in step with the data.
    const std::string user = proxy.user.substr(0, 255);
    const std::string password = proxy.password.substr(0, 255);
    std::string login;
    login.push_back('\x01');
    login.push_back(static_cast<char>(user.size()));
    login += user;
    login.push_back(static_cast<char>(password.size()));
    login += password;
    if (!send_bytes(s, login) || !recv_exact(s, answer, 2) || answer[1] != 0x00) {
      return fail(error, "the proxy did not accept the user name and password");
    }
  } else if (answer[1] != 0x00) {
    return fail(error, "the proxy accepts none of our login methods");
  }

  if (host.empty() || host.size() > 255) return fail(error, "host name too long for SOCKS5");
  std::string request("\x05\x01\x00", 3);
  uint32_t v4 = 0;
  if (parse_dotted_ipv4(host, &v4)) {
    request.push_back('\x01');
    for (int shift = 24; shift >= 0; shift -= 8) request.push_back(static_cast<char>((v4 >> shift) & 0xFF));
  } else {
    request.push_back('\x03');
    request.push_back(static_cast<char>(host.size()));
    request += host;
  }
  // High byte first: port 443 is sent as 01 BB.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  if (!send_bytes(s, request)) return fail(error, "send to the proxy failed");

  if (!recv_exact(s, answer, 4) || answer[0] != 0x05) return fail(error, "bad answer from the proxy");
  if (answer[1] != 0x00) {
    return fail(error, "proxy could not connect (SOCKS5 reply " + std::to_string(answer[1]) + ")");
  }
  // The reply ends with the proxy's bound address and a two-byte port. Their values are unused but
  // must be read off: 4 + 2 bytes for IPv4, 16 + 2 for IPv6, and the length byte's value + 2 for a
  // name.
  size_t skip = 0;
  switch (answer[3]) {
    case 0x01: skip = 6; break;
    case 0x04: skip = 18; break;
    case 0x03: {
      unsigned char length = 0;
      if (!recv_exact(s, &length, 1)) return fail(error, "bad answer from the proxy");
      skip = size_t{length} + 2;
      break;
    }
    default: return fail(error, "bad answer from the proxy");
  }
  // Fits the longest case, a 255-byte name plus the port.
  unsigned char bound[257];
  if (!recv_exact(s, bound, skip)) return fail(error, "bad answer from the proxy");
  return true;
}

SOCKET socks5_connect(SOCKET s, const ProxyConfig& proxy, const std::string& host, uint16_t port, std::string* error) {
  if (socks5_negotiate(s, proxy, host, port, error)) return s;
  close_socket(s);
  return 0;
}

HINTERNET winhttp_open_session(const ProxyConfig& proxy) {
  if (proxy.active() && proxy.type == kProxyHttp) {
    const std::wstring name = utf8_to_wide(proxy.host + ":" + std::to_string(proxy.port));
    return WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(), L"<local>", 0);
  }
  // WinHTTP cannot speak SOCKS5: such a setting gets the system's proxy.
  return WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                     0);
}

void winhttp_apply_proxy_auth(const ProxyConfig& proxy, HINTERNET request) {
  if (!request || !proxy.active() || proxy.type != kProxyHttp || proxy.user.empty()) return;
  std::wstring user = utf8_to_wide(proxy.user);
  std::wstring password = utf8_to_wide(proxy.password);
  WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
  WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, password.data(), static_cast<DWORD>(password.size()));
  // Overwrites the wide copy of the password before its memory is released, so it must stay after
  // the call that uses it.
  SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
}

}  // namespace kelvaron
