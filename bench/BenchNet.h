// Loopback plumbing the network benchmarks share: a bare TCP connection, the
// raw TCP reference they measure against, and a link pair with its I/O
// running.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/link/Link.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both ends of one loopback TCP connection; false (nothing left open) when a
// step fails.
inline bool loopback_sockets(SOCKET* client, SOCKET* server) {
  *client = *server = INVALID_SOCKET;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    closesocket(listener);
    return false;
  }
  SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (c == INVALID_SOCKET || connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (c != INVALID_SOCKET) closesocket(c);
    closesocket(listener);
    return false;
  }
  SOCKET s = accept(listener, nullptr, nullptr);
  closesocket(listener);
  if (s == INVALID_SOCKET) {
    closesocket(c);
    return false;
  }
  *client = c;
  *server = s;
  return true;
}

// A connected loopback TCP pair with TCP_NODELAY on both ends, closed with
// the object; both INVALID_SOCKET when it could not be made.
struct NoDelayPair {
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  NoDelayPair() {
    if (!loopback_sockets(&client, &server)) return;
    const BOOL on = TRUE;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  }
  ~NoDelayPair() {
    if (client != INVALID_SOCKET) closesocket(client);
    if (server != INVALID_SOCKET) closesocket(server);
  }
  NoDelayPair(const NoDelayPair&) = delete;
  NoDelayPair& operator=(const NoDelayPair&) = delete;
};

// MB/s of `total` bytes sent in 256 KiB blocks over bare loopback TCP; 0 when
// the bytes did not all arrive.
inline double raw_tcp_mbps(uint64_t total) {
  SOCKET client, server;
  if (!loopback_sockets(&client, &server)) return 0;
  const Clock::time_point start = Clock::now();
  std::thread sender([&] {
    std::vector<char> block(256 << 10, 0x5A);
    for (uint64_t sent = 0; sent < total;) {
      const int n = send(client, block.data(), static_cast<int>(std::min<uint64_t>(block.size(), total - sent)), 0);
      if (n <= 0) return;
      sent += static_cast<uint64_t>(n);
    }
  });
  std::vector<char> buffer(1 << 20);
  uint64_t got = 0;
  while (got < total) {
    const int n = recv(server, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  const double elapsed = seconds_since(start);
  sender.join();
  closesocket(client);
  closesocket(server);
  return got == total ? total / elapsed / 1e6 : 0;
}

// Two links joined over loopback with their I/O threads running; `ok` says
// whether the pair came up.
struct LinkPair {
  std::shared_ptr<kelvaron::Link> host = std::make_shared<kelvaron::Link>();
  std::shared_ptr<kelvaron::Link> controller = std::make_shared<kelvaron::Link>();
  bool ok = false;

  LinkPair() {
    if (!host->listen(0)) return;
    bool connected = false;
    std::thread dial([&] { connected = controller->connect("127.0.0.1", host->listen_port(), nullptr); });
    int taken = 0;
    const Clock::time_point start = Clock::now();
    while (taken == 0 && seconds_since(start) < 10) {
      host->accept_one(false);
      taken = host->take_pending();
      if (!taken) Sleep(2);
    }
    dial.join();
    if (taken != 1 || !connected) return;
    host->start_io(nullptr);
    controller->start_io(nullptr);
    ok = true;
  }
  ~LinkPair() {
    controller->close();
    host->close();
  }
  LinkPair(const LinkPair&) = delete;
  LinkPair& operator=(const LinkPair&) = delete;
};

}  // namespace bench
