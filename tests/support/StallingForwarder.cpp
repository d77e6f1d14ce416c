/*
 * Relays one TCP connection on a background thread, which first waits for a client, then connects
 * to the target and copies bytes both ways. The owner steers it through atomics: stalled_ decides
 * whether the server's socket is watched, and stop_ ends the loops. Because select has short
 * timeouts, both take effect without a wake-up signal.
 */
#include "support/StallingForwarder.h"

#include <ws2tcpip.h>

#include <vector>

#include "support/Loopback.h"

namespace kvtest {

namespace {

constexpr int kSmallBuffer = 8192;

// send may accept only part of the data, so this repeats until the rest is gone or the socket
// fails.
bool send_all(SOCKET s, const char* data, int length) {
  while (length > 0) {
    const int sent = send(s, data, length, 0);
    if (sent <= 0) return false;
    data += sent;
    length -= sent;
  }
  return true;
}

}  // namespace

StallingForwarder::StallingForwarder(uint16_t target_port) : target_(target_port) {
  listener_ = listen_loopback(1, &port_);
  if (listener_ == INVALID_SOCKET) return;
  thread_ = std::thread([this] { run(); });
}

StallingForwarder::~StallingForwarder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Closed after the join, because run() waits on this socket.
  closesocket(listener_);
}

void StallingForwarder::run() {
  SOCKET client = INVALID_SOCKET;
  while (!stop_.load() && client == INVALID_SOCKET) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(listener_, &r);
    timeval wait{0, 50000};
    if (select(0, &r, nullptr, nullptr, &wait) == 1) client = accept(listener_, nullptr, nullptr);
  }
  if (client == INVALID_SOCKET) return;
  SOCKET server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const int small = kSmallBuffer;
  // Set before connect, so the small receive buffer already applies when the connection's window
  // is negotiated.
  setsockopt(server, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(target_);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(client);
    closesocket(server);
    return;
  }
  std::vector<char> buffer(65536);
  while (!stop_.load()) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(client, &r);
    // Left out while stalled, so the server's bytes fill this socket's receive buffer and then its
    // own send buffer. Traffic from the client still flows.
    if (!stalled_.load()) FD_SET(server, &r);
    timeval wait{0, 20000};
    if (select(0, &r, nullptr, nullptr, &wait) <= 0) continue;
    if (FD_ISSET(client, &r)) {
      const int n = recv(client, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (n <= 0 || !send_all(server, buffer.data(), n)) break;
    }
    if (FD_ISSET(server, &r)) {
      const int n = recv(server, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (n <= 0 || !send_all(client, buffer.data(), n)) break;
      from_server_ += static_cast<uint64_t>(n);
    }
  }
  closesocket(client);
  closesocket(server);
}

}  // namespace kvtest
