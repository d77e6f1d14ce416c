/*
 * Drives the loopback test server through its HTTP control routes. Each control call makes its own
 * connection, sends one request and returns the JSON answer, with an "error" member when something
 * failed. An ApiServer asks for a new server instance when constructed, keeps the id and ports it
 * got, and puts that id in front of its later control paths until the destructor closes the
 * instance. The signing helpers need no instance and turn an error answer into an empty string.
 */
#include "support/ApiServer.h"

#include <windows.h>

#include "core/base/Hex.h"
#include "core/link/IdentityKey.h"
#include "support/Loopback.h"
#include "support/NetTestSupport.h"

namespace kvtest {

std::string identity_hex() {
  const kelvaron::IdentityKey& key = kelvaron::identity_key();
  return kelvaron::to_hex(key.public_key().data(), key.public_key().size());
}

nlohmann::json api_control(const std::string& method, const std::string& path, const nlohmann::json& body) {
  const NetServers& servers = net_servers();
  if (!servers.ok) return {{"error", servers.error}};
  SOCKET s = connect_loopback(servers.http);
  if (!s) return {{"error", "cannot reach the loopback servers"}};
  // A null body is sent as no body at all; dumping it would send the text "null".
  const std::string text = body.is_null() ? std::string() : body.dump();
  const std::string request = method + " /apictl/" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  std::string answer;
  if (send_all(s, request)) answer = recv_all(s, 30000);
  close_and_clear(s);
  const size_t split = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.", 0) != 0 || split == std::string::npos) return {{"error", "no answer: " + answer}};
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  nlohmann::json value = nlohmann::json::parse(answer.substr(split + 4), nullptr, false);
  if (value.is_discarded()) return {{"error", "not JSON: " + answer}};
  // The status code starts at offset 9: for "HTTP/1.1 404 Not Found" the error becomes "HTTP/1.1
  // 404". An error text from the server itself is kept.
  if (answer.compare(9, 3, "200") != 0 && !value.contains("error")) value["error"] = answer.substr(0, 12);
  return value;
}

std::string update_key_hex() { return api_control("GET", "update_key", nullptr).value("pubkey", ""); }

std::string sign_update(const std::string& channel, const std::string& version, const std::string& sha256,
                        const std::string& min_version) {
  return api_control("POST", "sign_update",
                     {{"channel", channel}, {"version", version}, {"sha256", sha256}, {"min_version", min_version}})
      .value("signature", "");
}

std::string sign_update_with(const std::string& pem, const std::string& channel, const std::string& version,
                             const std::string& sha256, const std::string& min_version) {
  return api_control("POST", "sign_update",
                     {{"pem", pem}, {"channel", channel}, {"version", version}, {"sha256", sha256},
                      {"min_version", min_version}})
      .value("signature", "");
}

ApiServer::ApiServer(nlohmann::json opts, bool register_identity) {
  // Keys given by the caller win, even an empty list.
  if (register_identity && !opts.contains("keys")) opts["keys"] = nlohmann::json::array({identity_hex()});
  const nlohmann::json made = api_control("POST", "new", opts);
  // On failure the id stays 0, so ok() is false and the destructor sends no close request.
  if (made.contains("error")) {
    error_ = made["error"].dump();
    return;
  }
  id_ = made.value("id", 0);
  http_ = made.value("http", uint16_t{0});
  https_ = made.value("https", uint16_t{0});
}

ApiServer::~ApiServer() {
  if (id_ != 0) control("POST", "close", nlohmann::json::object());
}

nlohmann::json ApiServer::control(const std::string& method, const std::string& path, const nlohmann::json& body) {
  // Instance 3 and path "log" become "/apictl/3/log".
  return api_control(method, std::to_string(id_) + "/" + path, body);
}

void ApiServer::set(const nlohmann::json& opts) { control("POST", "set", opts); }

void ApiServer::script(const std::string& route, const nlohmann::json& replies, bool clear) {
  // A single reply is wrapped, so the server gets a list either way.
  const nlohmann::json list = replies.is_array() ? replies : nlohmann::json::array({replies});
  control("POST", "script", {{"route", route}, {"replies", list}, {"clear", clear}});
}

void ApiServer::release(const std::string& name) { control("POST", "release", {{"hold", name}}); }

std::vector<nlohmann::json> ApiServer::requests(const std::string& route) {
  std::vector<nlohmann::json> out;
  const nlohmann::json log = control("GET", "log", nullptr);
  // A failed log request looks the same as an empty log, so wait_requests() simply polls again.
  if (!log.contains("requests")) return out;
  for (const nlohmann::json& entry : log["requests"]) {
    const std::string path = entry.value("path", "");
    if (route.empty() || route == path || route == entry.value("method", "") + " " + path) out.push_back(entry);
  }
  return out;
}

// Counts the whole log and not just requests arriving after the call. The log is read before the
// clock is checked, so a timeout of 0 still gives one look.
bool ApiServer::wait_requests(const std::string& route, size_t count, int timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  for (;;) {
    if (requests(route).size() >= count) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
}

nlohmann::json ApiServer::payload(const nlohmann::json& spec) { return control("POST", "payload", spec); }

nlohmann::json ApiServer::body_of(const nlohmann::json& entry) {
  // An entry without a body parses as an empty string, which is not JSON, and so gives null too.
  nlohmann::json body = nlohmann::json::parse(entry.value("body", ""), nullptr, false);
  return body.is_discarded() ? nlohmann::json() : body;
}

}  // namespace kvtest
