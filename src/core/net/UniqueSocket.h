// Owner of one socket handed out by the functions of core/Net (0 = none);
// closes it with close_socket, so a dual-stack socket also leaves its set.
#pragma once

#include <winsock2.h>

#include <utility>

#include "core/net/Net.h"

namespace kelvaron {

class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET socket) : socket_(socket) {}
  ~UniqueSocket() { reset(); }

  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;

  SOCKET get() const { return socket_; }
  explicit operator bool() const { return socket_ != 0; }

  SOCKET release() { return std::exchange(socket_, SOCKET{0}); }
  void reset(SOCKET socket = 0) {
    const SOCKET old = std::exchange(socket_, socket);
    if (old != 0) close_socket(old);
  }

 private:
  SOCKET socket_ = 0;
};

}  // namespace kelvaron
