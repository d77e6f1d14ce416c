// The scripted session host (tests/fixtures/session_host.cpp) as the
// controller tests see it: started with its own identity key, password and
// script, reached on 127.0.0.1 or through the relay fixture; its JSON lines
// (every message it received) are read back from a file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace kvtest {

struct SessionHostOptions {
  std::wstring key_file;       // required: the host's identity (made when missing)
  uint16_t port = 0;           // 0: a free one
  std::string password;
  bool require_password = false;
  std::string script;          // steps separated by ";"
  int sessions = 1;
  std::string cuts;            // "N,N,..."
  std::string relay;           // "127.0.0.1:PORT": register there
  std::string device;          // the device code to register
  std::wstring register_key;   // register under this key instead
  int handshake_ms = 0;        // each handshake step may take this long (0: the product's)
};

class SessionHost {
 public:
  explicit SessionHost(const SessionHostOptions& options);
  ~SessionHost();
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;

  // Started and listening (and registered, with a relay).
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& fingerprint() const { return fingerprint_; }

  // Every line so far.
  std::vector<nlohmann::json> lines();
  // The messages received so far, in order.
  std::vector<nlohmann::json> messages();
  // Polls until `done` holds on the lines (true) or `timeout_ms` passed.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done, int timeout_ms = 30000);
  // Until a line with this event (and, for messages, this type and kind) came.
  bool wait_event(const std::string& event, int timeout_ms = 30000);
  bool wait_message(uint32_t type, int64_t kind = -1, int timeout_ms = 30000);
  // The last message of this type (and kind) so far; null when none came.
  nlohmann::json last_message(uint32_t type, int64_t kind = -1);
  // Ends when the process has ended by itself.
  bool wait_exit(int timeout_ms = 30000);

 private:
  TempDir dir_;
  ChildProcess process_;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::string fingerprint_;
};

// The fingerprint of the identity kept in a key file (made when missing).
std::string key_file_fingerprint(const std::wstring& path);

}  // namespace kvtest
