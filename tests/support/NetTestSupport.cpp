#include "support/NetTestSupport.h"

#include <ws2tcpip.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <sstream>
#include <map>

#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/base/Text.h"

namespace kvtest {
namespace {

std::wstring windows_path_of(const std::string& unix_path) {
  std::wstring p = L"Z:" + kelvaron::utf8_to_wide(unix_path);
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  return p;
}

// Adds the test CA (DER) to the prefix's LOCAL_MACHINE Root store, so that
// WinHTTP trusts the test servers' certificate for "localhost". Every
// networked test program does this as it starts, so a copy already in the
// store is left as it is: rewriting it would change the store under another
// program's TLS handshake.
bool add_test_ca(const std::wstring& der_path) {
  const std::string der = read_file(der_path);
  if (der.empty()) return false;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) return false;
  const BOOL added =
      CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  const DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!added) fprintf(stderr, "adding the test CA failed: %lu\n", error);
  return added != FALSE;
}

// WSAStartup for the whole test process, and the test CA in the prefix's
// Root store before any TLS connection is made.
class NetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    kelvaron::net_startup();
    // Sessions with the system's proxy settings must not pick up a proxy
    // from the environment the tests happen to run in.
    for (const wchar_t* name : {L"http_proxy", L"https_proxy", L"HTTP_PROXY", L"HTTPS_PROXY"}) {
      SetEnvironmentVariableW(name, nullptr);
    }
    const NetServers& s = net_servers();
    if (s.ok) add_test_ca(s.dir + L"\\ca.der");
  }
};

[[maybe_unused]] ::testing::Environment* const net_environment =
    ::testing::AddGlobalTestEnvironment(new NetEnvironment);

NetServers load_servers() {
  NetServers s;
  const std::string dir = kelvaron::get_env("KELVARON_TEST_NET_DIR");
  if (dir.empty()) {
    s.error = "KELVARON_TEST_NET_DIR is not set: run the tests through CTest, which starts the loopback servers";
    return s;
  }
  s.dir = windows_path_of(dir);
  std::istringstream in(read_file(s.dir + L"\\ports.txt"));
  std::map<std::string, int> ports;
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) ports[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  s.http = static_cast<uint16_t>(ports["http"]);
  s.https = static_cast<uint16_t>(ports["https"]);
  s.proxy = static_cast<uint16_t>(ports["proxy"]);
  s.tinyproxy = static_cast<uint16_t>(ports["tinyproxy"]);
  s.socks = static_cast<uint16_t>(ports["socks"]);
  s.socks_auth = static_cast<uint16_t>(ports["socks_auth"]);
  s.tcp_echo = static_cast<uint16_t>(ports["tcp_echo"]);
  s.tcp_eof = static_cast<uint16_t>(ports["tcp_eof"]);
  s.tcp_sink = static_cast<uint16_t>(ports["tcp_sink"]);
  s.tcp_mute = static_cast<uint16_t>(ports["tcp_mute"]);
  s.ok = s.http && s.https && s.proxy && s.tinyproxy && s.socks && s.socks_auth;
  if (!s.ok) s.error = "the loopback servers' ports.txt is missing or incomplete in " + dir;
  return s;
}

}  // namespace

const NetServers& net_servers() {
  static const NetServers servers = load_servers();
  return servers;
}

ScriptedPeer::ScriptedPeer(std::function<void(SOCKET)> script) {
  listener_ = listen_loopback(4, &port_);
  thread_ = std::thread([this, script = std::move(script)] {
    SOCKET client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    script(client);
    closesocket(client);
  });
}

ScriptedPeer::~ScriptedPeer() {
  closesocket(listener_);  // ends an accept that never got a client
  thread_.join();
}

bool send_all(SOCKET s, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

namespace {
bool readable_within(SOCKET s, int64_t deadline) {
  const int64_t left = deadline - kelvaron::now_ms();
  if (left <= 0) return false;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
  return select(0, &set, nullptr, nullptr, &tv) > 0;
}
}  // namespace

std::string recv_exact(SOCKET s, size_t n, int timeout_ms) {
  const int64_t deadline = kelvaron::now_ms() + timeout_ms;
  std::string out;
  while (out.size() < n && readable_within(s, deadline)) {
    char buf[4096];
    const int want = static_cast<int>(std::min(sizeof buf, n - out.size()));
    const int got = recv(s, buf, want, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string recv_until(SOCKET s, const std::string& end, int timeout_ms) {
  const int64_t deadline = kelvaron::now_ms() + timeout_ms;
  std::string out;
  while (out.find(end) == std::string::npos && readable_within(s, deadline)) {
    // Looks at what has arrived and takes it up to the end of the marker, so
    // nothing after the marker is consumed. (A byte per call took seconds for
    // a few kilobytes on a loaded machine: every call goes through Wine's
    // server.)
    char buf[4096];
    const int peeked = recv(s, buf, sizeof buf, MSG_PEEK);
    if (peeked <= 0) break;
    const size_t from = out.size() >= end.size() ? out.size() - end.size() + 1 : 0;
    const size_t at = (out + std::string(buf, static_cast<size_t>(peeked))).find(end, from);
    const size_t take = at == std::string::npos ? static_cast<size_t>(peeked) : at + end.size() - out.size();
    const int got = recv(s, buf, static_cast<int>(take), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string recv_all(SOCKET s, int timeout_ms) {
  const int64_t deadline = kelvaron::now_ms() + timeout_ms;
  std::string out;
  while (readable_within(s, deadline)) {
    char buf[4096];
    const int got = recv(s, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string plain_http_get(uint16_t port, const std::string& path) {
  SOCKET s = connect_loopback(port);
  if (s == 0) return {};
  send_all(s, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string reply = recv_all(s);
  closesocket(s);
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

}  // namespace kvtest
