// Helpers of the network tests: the loopback servers that CTest starts on the
// Linux side (tests/fixtures/net), in-process scripted peers for byte-exact
// edge cases, and a capture of the log file.
#pragma once

#include <winsock2.h>

#include <functional>
#include <string>
#include <thread>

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

// Each test that looks at log lines gets its own LOCALAPPDATA and log file.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  TempDir dir_;
  EnvOverride env_;
};

// settings.json in the data folder with the given content for its lifetime;
// the earlier file (or its absence) comes back afterwards.
class SettingsFileOverride {
 public:
  explicit SettingsFileOverride(const std::string& content);
  ~SettingsFileOverride();
  SettingsFileOverride(const SettingsFileOverride&) = delete;
  SettingsFileOverride& operator=(const SettingsFileOverride&) = delete;

 private:
  std::wstring path_;
  bool had_file_ = false;
  std::string old_;
};

// An HTTP GET with raw Winsock, for reading the servers' logs.
std::string plain_http_get(uint16_t port, const std::string& path);

}  // namespace kvtest
