// The relay reached as a WebSocket (for networks that let only web traffic
// out). ws_dial opens the WebSocket with WinHTTP, so that the system's or the
// configured HTTP proxy applies, and hands the caller one end of a loopback
// TCP connection; two detached pump threads copy bytes between the other end
// and the WebSocket. Callers then speak the relay lines and the link exactly
// as over a direct TCP connection.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <string>

namespace kelvaron {

constexpr size_t kWsPumpBytes = 65536;
constexpr int kWsTimeoutMs = 8000;
constexpr int kWsWatchIntervalMs = 50;
constexpr DWORD kWsCloseWaitMs = 5000;

// A blocking TCP_NODELAY socket whose bytes travel as binary WebSocket
// messages to `url` (ws:// or wss://), or 0 with the reason in *error:
// "<step> (<last error>)", or "server answered HTTP <status>" for a refused
// upgrade. `cancel` (may be null) aborts the upgrade. Closing the socket
// ends the tunnel with the close status 1000.
SOCKET ws_dial(const std::string& url, const std::atomic<bool>* cancel, std::string* error);

// Two connected TCP sockets on 127.0.0.1, the accepted end checked to be the
// connecting one (so no other local program can slip in between).
bool loopback_socket_pair(SOCKET* connecting, SOCKET* accepted);

}  // namespace kelvaron
