// Plain Winsock on 127.0.0.1 for tests that need real connected sockets.
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace kvtest {

// Starts Winsock 2.2 once per process.
void winsock_up();

// A socket listening on 127.0.0.1 with a system-chosen port, which goes to
// `port`; INVALID_SOCKET (nothing left open) when a step fails.
SOCKET listen_loopback(int backlog, uint16_t* port);
// The same on another local IPv4 address ("10.77.0.1").
SOCKET listen_ipv4(const char* address, int backlog, uint16_t* port);

// A listening socket on 127.0.0.1 with a system-chosen port.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  uint16_t port() const { return port_; }
  SOCKET accept_one();  // 0 on failure

 private:
  SOCKET socket_ = 0;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 that refuses connections. It stays bound, never
// listening, until the program ends, so the system hands it out meanwhile
// neither to a listener asking for any port nor as the own port of an
// outgoing connection.
uint16_t closed_port();
// A port on 127.0.0.1 that was free a moment ago, for a listener the test
// starts there itself (or has a child start).
uint16_t free_port();
// A port below the ephemeral range (21000-32767) free on every address a
// moment ago, for a program the test hands the port to: no other process's
// outgoing connection takes one of these meanwhile, as it may take a port
// free_port gave.
uint16_t free_fixed_port();

SOCKET connect_loopback(uint16_t port);  // 0 on failure
// The same from a chosen local address of 127.0.0.0/8 ("127.0.0.2").
SOCKET connect_loopback_from(uint16_t port, const char* source);
void close_and_clear(SOCKET& socket);

// Two ends of one TCP connection over loopback, closed on destruction.
struct SocketPair {
  SocketPair();
  ~SocketPair();
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  SOCKET client = 0;
  SOCKET host = 0;
};

}  // namespace kvtest
