// The proxy record made from the settings, the two dialers that turn a TCP
// connection to a proxy into a tunnel (HTTP CONNECT, SOCKS5), and WinHTTP
// sessions that go through the configured HTTP proxy.
//
// Everything here is re-entrant and keeps no state; a dialer works on the one
// socket it is given, on the caller's thread.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <string>

namespace kelvaron {

struct Settings;

enum ProxyType : int32_t { kProxyNone = 0, kProxyHttp = 1, kProxySocks5 = 2 };

struct ProxyConfig {
  int32_t type = kProxyNone;
  std::string host;       // UTF-8
  uint16_t port = 0;      // 0 when the setting lies outside 1..65535
  std::string user;       // empty: no login
  std::string password;   // plain in memory only; never logged

  bool active() const { return type != kProxyNone && !host.empty() && port != 0; }
};

// Limits of the HTTP proxy's answer.
constexpr int kProxyLineBytes = 1024;
constexpr int kProxyLineTimeoutMs = 8000;
constexpr int kProxyMaxHeaderLines = 64;

ProxyConfig proxy_from_settings(const Settings& settings);
// Loads settings.json anew at every call.
ProxyConfig current_proxy();
// "type|host|port|user|password" for an active proxy, else empty. Holds the
// password: compare it in memory, never log or store it.
std::string proxy_describe(const ProxyConfig& proxy);

// Both dialers take a connected, blocking socket to the proxy and return the
// same socket positioned right after the proxy's answer, or close it, write
// the reason into *error (when given) and return 0. They log nothing.
SOCKET http_connect_proxy(SOCKET s, const ProxyConfig& proxy, const std::string& host, uint16_t port,
                          std::string* error);
// Reads with plain receives: the caller sets the socket's receive time-out.
SOCKET socks5_connect(SOCKET s, const ProxyConfig& proxy, const std::string& host, uint16_t port, std::string* error);

// The same negotiations on a socket they never close: true once the tunnel
// stands. For a caller that lets another thread act on the socket meanwhile
// (a cancel watch) and so must close it itself, after that thread is done.
bool http_connect_negotiate(SOCKET s, const ProxyConfig& proxy, const std::string& host, uint16_t port,
                            std::string* error);
bool socks5_negotiate(SOCKET s, const ProxyConfig& proxy, const std::string& host, uint16_t port, std::string* error);

// A synchronous session with the user agent "Kelvaron": through an active
// HTTP proxy as a named proxy ("<local>" bypassed), otherwise with the
// system's automatic proxy settings. Null on failure.
HINTERNET winhttp_open_session(const ProxyConfig& proxy);
// Sets the proxy login on a request when an active HTTP proxy has a user.
void winhttp_apply_proxy_auth(const ProxyConfig& proxy, HINTERNET request);

}  // namespace kelvaron
