/*
 * Makes plain TCP sockets and port numbers for tests on one machine. What creates a socket starts
 * Winsock first, so a test needs no set-up of its own. The listen functions report failure as
 * INVALID_SOCKET, while the connect functions and the classes use 0, which close_and_clear takes
 * as nothing to close. SocketPair joins the two sides: it connects to a short-lived listener and
 * accepts from it.
 */
#include "support/Loopback.h"

#include <ws2tcpip.h>

#include <mutex>
#include <vector>

#include "core/net/Net.h"

namespace kvtest {

void winsock_up() {
  static std::once_flag once;
  std::call_once(once, [] { kelvaron::net_startup(); });
}

SOCKET listen_loopback(int backlog, uint16_t* port) { return listen_ipv4("127.0.0.1", backlog, port); }

namespace {

// A TCP socket bound to `address` with a system-chosen port, which goes to
// `port`; listening when `backlog` is not negative. INVALID_SOCKET (nothing
// left open) when a step fails.
SOCKET bound_ipv4(const char* address, int backlog, uint16_t* port) {
  winsock_up();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) return INVALID_SOCKET;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  int len = sizeof addr;
  // Port 0 in the zeroed address lets the system choose, and getsockname then puts the chosen port
  // into `addr`. A negative backlog skips listen, which leaves the port bound but refusing
  // connections.
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (backlog >= 0 && listen(s, backlog) != 0) ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  *port = ntohs(addr.sin_port);
  return s;
}

// The sockets that keep the closed ports bound, closed as the program ends.
class HeldPorts {
 public:
  HeldPorts() = default;
  HeldPorts(const HeldPorts&) = delete;
  HeldPorts& operator=(const HeldPorts&) = delete;
  ~HeldPorts() {
    for (SOCKET s : sockets_) closesocket(s);
  }
  void keep(SOCKET s) {
    // closed_port shares one static holder among its callers, which may be on different threads.
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.push_back(s);
  }

 private:
  std::mutex mutex_;
  std::vector<SOCKET> sockets_;
};

}  // namespace

SOCKET listen_ipv4(const char* address, int backlog, uint16_t* port) { return bound_ipv4(address, backlog, port); }

LoopbackListener::LoopbackListener() {
  uint16_t port = 0;
  const SOCKET s = listen_loopback(8, &port);
  if (s == INVALID_SOCKET) return;
  socket_ = s;
  port_ = port;
}

LoopbackListener::~LoopbackListener() { close_and_clear(socket_); }

SOCKET LoopbackListener::accept_one() {
  if (!socket_) return 0;
  // Blocks until a connection arrives, so the peer must already have connected or do so from
  // another thread.
  const SOCKET s = accept(socket_, nullptr, nullptr);
  return s == INVALID_SOCKET ? 0 : s;
}

uint16_t closed_port() {
  static HeldPorts held;
  uint16_t port = 0;
  const SOCKET s = bound_ipv4("127.0.0.1", -1, &port);
  if (s == INVALID_SOCKET) return 0;
  // Closing the socket here instead would give the port back to the system, and another listener
  // could then get it.
  held.keep(s);
  return port;
}

uint16_t free_port() {
  LoopbackListener listener;
  return listener.port();  // free again when the listener goes
}

uint16_t free_fixed_port() {
  winsock_up();
  // Each call starts where the last one left off (per process, from a point
  // of its pid), so two calls never hand out the same port.
  static std::mutex mutex;
  // The start lies in 21000-31999: process id 12000 gives 12000 % 11000 = 1000, so 22000. Test
  // programs running side by side thus tend to begin at different ports.
  static uint32_t next = 21000 + GetCurrentProcessId() % 11000;
  std::lock_guard<std::mutex> lock(mutex);
  for (int tries = 0; tries < 11767; ++tries) {
    const uint16_t port = static_cast<uint16_t>(next);
    // Moves on before the port is tried, so the next search starts beyond it whether it was free
    // or not. After 32767 comes 21000.
    next = next + 1 > 32767 ? 21000 : next + 1;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The socket only tested the port and must release it before the caller's program can bind it.
    closesocket(s);
    if (free) return port;
  }
  return 0;
}

SOCKET connect_loopback(uint16_t port) {
  winsock_up();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return 0;
  }
  return s;
}

SOCKET connect_loopback_from(uint16_t port, const char* source) {
  winsock_up();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Binding first fixes the address the other end sees as the peer. The local port stays 0, so the
  // system picks one.
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return 0;
  }
  return s;
}

void close_and_clear(SOCKET& socket) {
  if (socket) closesocket(socket);
  // Zeroing the caller's variable makes a second call harmless, where the old handle value might
  // by then name another socket.
  socket = 0;
}

SocketPair::SocketPair() {
  LoopbackListener listener;
  // The system completes the connection from the listener's backlog, so connect returns before
  // accept is called and one thread can do both.
  client = connect_loopback(listener.port());
  // Skipped after a failed connect, since accept would then wait for a peer that never comes.
  if (client) host = listener.accept_one();
}

SocketPair::~SocketPair() {
  close_and_clear(client);
  close_and_clear(host);
}

}  // namespace kvtest
