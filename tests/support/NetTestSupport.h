// Helpers of the network tests: the loopback servers that CTest starts on the
// Linux side (tests/fixtures/net), in-process scripted peers for byte-exact
// edge cases, and a capture of the log file.
#pragma once

#include <winsock2.h>

#include <functional>
#include <string>
#include <thread>

#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/TestSupport.h"

namespace kvtest {

// Ports of the servers started by tests/fixtures/net/start.sh, read from the
// folder named by KELVARON_TEST_NET_DIR (a Linux path).
struct NetServers {
  bool ok = false;
  std::string error;
  std::wstring dir;  // the state folder as a Windows path
  uint16_t http = 0, https = 0, proxy = 0, tinyproxy = 0, socks = 0, socks_auth = 0;
  // Plain TCP servers of the port forwarding tests (servers.py tcp_servers).
  uint16_t tcp_echo = 0, tcp_eof = 0, tcp_sink = 0, tcp_mute = 0;
};
const NetServers& net_servers();

// A one-connection server on 127.0.0.1: accepts one client and runs the
// script on its socket on a thread of its own; the destructor joins it.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(SOCKET)> script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  uint16_t port() const { return port_; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::thread thread_;
};

// connect_loopback (support/Loopback.h): a plain connected socket to
// 127.0.0.1:port, 0 on failure.
bool send_all(SOCKET s, const std::string& bytes);
// Exactly n bytes, or fewer when the peer closes or `timeout_ms` passes.
std::string recv_exact(SOCKET s, size_t n, int timeout_ms = 5000);
// Bytes up to and including `end` (or what came before close or time-out).
std::string recv_until(SOCKET s, const std::string& end, int timeout_ms = 5000);
// Everything until the peer closes (or the time-out).
std::string recv_all(SOCKET s, int timeout_ms = 5000);

// Whether the captured log holds `line`.
inline bool logged(const LogCapture& log, const std::string& line) { return log.count(line) > 0; }

// An HTTP GET with raw Winsock, for reading the servers' logs.
std::string plain_http_get(uint16_t port, const std::string& path);

}  // namespace kvtest
