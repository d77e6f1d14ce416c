// A loopback TCP forwarder between a client and a server that can stop
// reading from the server side: to the server the client then stops reading,
// its sends back up in the socket buffers (kept small on this side).
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace kvtest {

class StallingForwarder {
 public:
  // Forwards one connection accepted on port() to 127.0.0.1:target_port.
  explicit StallingForwarder(uint16_t target_port);
  ~StallingForwarder();
  StallingForwarder(const StallingForwarder&) = delete;
  StallingForwarder& operator=(const StallingForwarder&) = delete;

  uint16_t port() const { return port_; }
  // While stalled nothing is read from the server.
  void stall(bool on) { stalled_ = on; }
  // Bytes forwarded from the server so far.
  uint64_t from_server() const { return from_server_.load(); }

 private:
  void run();

  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  uint16_t target_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<uint64_t> from_server_{0};
  std::thread thread_;
};

}  // namespace kvtest
