// One instance of the server API test server (tests/fixtures/net/api_server.py,
// served by the loopback servers CTest starts), with its own plain and TLS
// ports, scripted replies per route and a log of every request it received.
// Closed on destruction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvtest {

class ApiServer {
 public:
  // `opts` as api_server.py describes them; the process's identity key is
  // registered unless `register_identity` is false.
  explicit ApiServer(nlohmann::json opts = nlohmann::json::object(), bool register_identity = true);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  bool ok() const { return id_ != 0; }
  const std::string& error() const { return error_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(http_); }
  std::string tls_base() const { return "https://localhost:" + std::to_string(https_); }

  void set(const nlohmann::json& opts);
  // Queues replies for a route ("POST /api/v1/x", or a path for any method).
  void script(const std::string& route, const nlohmann::json& replies, bool clear = false);
  // Answers the requests whose reply says {"hold": name} (and later ones).
  void release(const std::string& name);
  // Every request so far, or those whose "METHOD path" (or path) is `route`.
  std::vector<nlohmann::json> requests(const std::string& route = "");
  // Polls the log until `count` requests of the route arrived (true) or
  // `timeout_ms` passed (false).
  bool wait_requests(const std::string& route, size_t count, int timeout_ms = 30000);
  // A download payload: the control's answer ({"path", "size", "sha256"}).
  nlohmann::json payload(const nlohmann::json& spec);

  // The request body of a log entry, parsed (null when not JSON).
  static nlohmann::json body_of(const nlohmann::json& entry);

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body);

  int id_ = 0;
  uint16_t http_ = 0;
  uint16_t https_ = 0;
  std::string error_;
};

// A request to the control routes of the loopback servers; {"error": ...}
// when it fails.
nlohmann::json api_control(const std::string& method, const std::string& path, const nlohmann::json& body);

// The test server's update signing key (public half, 128 hex digits) and its
// signature of a manifest's signed text.
std::string update_key_hex();
std::string sign_update(const std::string& channel, const std::string& version, const std::string& sha256,
                        const std::string& min_version);
// The same signed by scripts/sign-manifest.sh with the private key in `pem`
// (a Linux path); empty when the script fails.
std::string sign_update_with(const std::string& pem, const std::string& channel, const std::string& version,
                             const std::string& sha256, const std::string& min_version);

// This process's identity public key as 128 hex digits.
std::string identity_hex();

}  // namespace kvtest
