// The relay server fixture (tests/fixtures/net/relay.py, started by CTest with
// the other loopback servers) seen from the tests: each FakeRelay is one relay
// instance with its own TCP port and WebSocket port, scripted through the
// fixture's control port, closed on destruction.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/link/IdentityKey.h"
#include "core/relay/RelayRegistrar.h"
#include "support/LinkTestSupport.h"  // closed_port
#include "support/TestSupport.h"

namespace kvtest {

// One request to the fixture's control port; {"error": ...} when it fails.
nlohmann::json relay_control(const nlohmann::json& request);
// The address the fixture's relays listen on: 127.0.0.1, or 10.77.0.1 in the
// LAN namespace run.
std::string relay_host();

class FakeRelay {
 public:
  explicit FakeRelay(const nlohmann::json& opts = nlohmann::json::object());
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  bool ok() const { return id_ != 0; }
  uint16_t port() const { return port_; }
  uint16_t ws_port() const { return ws_port_; }
  std::string text() const { return relay_host() + ":" + std::to_string(port_); }
  std::string ws_url() const { return "ws://" + relay_host() + ":" + std::to_string(ws_port_) + "/relay"; }

  void set(const nlohmann::json& opts);
  nlohmann::json log();
  // The lines the relay received, in order.
  std::vector<std::string> received();
  // How many received lines begin with `prefix`.
  size_t count_received(const std::string& prefix);
  // How many connections the relay accepted (on either path).
  size_t accepted();
  bool push(const std::string& device, const std::string& line);
  bool drop(const std::string& device);
  nlohmann::json state();
  // Polls the log until `done` holds (true) or 15 s pass (false).
  bool wait_for(const std::function<bool(FakeRelay&)>& done);

 private:
  int id_ = 0;
  uint16_t port_ = 0;
  uint16_t ws_port_ = 0;
};

// The public half of the fixture's attestation key, and of a second key
// that signs nothing the tests trust.
std::string fixture_attest_key();

// Ports of the proxies the network fixtures run: microsocks without a login
// and tinyproxy (HTTP, login kvuser/kvpass).
uint16_t net_socks_port();
uint16_t net_http_proxy_port();

// Records what a registrar reports; the socket callback takes the join
// record and keeps both.
struct RegistrarProbe {
  std::mutex mutex;
  std::vector<std::pair<kelvaron::RelayState, std::string>> states;
  std::vector<SOCKET> sockets;
  std::vector<kelvaron::JoinRecord> records;
  kelvaron::RelayRegistrar* registrar = nullptr;
  bool take = true;  // take the join record in the socket callback

  kelvaron::RelayRegistrar::SocketCallback socket_callback();
  kelvaron::RelayRegistrar::StateCallback state_callback();
  size_t count(kelvaron::RelayState s);
  size_t socket_count();
  bool wait_state(kelvaron::RelayState s, size_t times = 1);
  bool wait_sockets(size_t n);
  ~RegistrarProbe();  // closes the sockets it holds
};

// A registrar environment for the tests: the test identity (or no key at
// all), fixed LAN addresses, an address change the test fires, and, with
// virtual time, a clock that moves only when the registrar waits. Each
// back-off pause is recorded and moves the clock at once; each holding wait
// that finds nothing to read (after a real look of a few ms) moves it by the
// wait's length. A barrier holds the clock so that the test can look at the
// relay at a chosen moment.
class TestEnv : public kelvaron::RegistrarEnv {
 public:
  static constexpr int64_t kStart = 1000000;

  explicit TestEnv(bool virtual_time, bool with_identity = true);
  int64_t now() override;
  void pause(int64_t ms, const std::atomic<bool>& stop) override;
  int wait_readable(SOCKET s, int ms) override;
  const kelvaron::IdentityKey& identity() override;
  std::vector<std::string> local_addresses() override;
  bool watch_addresses() override;
  bool addresses_changed() override;
  void unwatch_addresses() override;

  void fire_address_change() { changed_.store(true); }
  std::vector<int64_t> pauses();
  // The clock never passes `t`; true once the registrar waits there.
  void set_barrier(int64_t t);
  bool wait_parked();

  std::vector<std::string> addresses{"192.168.7.20", "127.0.0.1", "10.1.2.3"};

 private:
  const bool virtual_time_;
  const bool with_identity_;
  std::mutex mutex_;
  int64_t now_ = kStart;
  int64_t barrier_ = INT64_MAX;
  bool parked_ = false;
  std::vector<int64_t> pauses_;
  std::atomic<bool> changed_{false};
};

// A device id and identity key shared by the relay tests.
const std::string& test_device_id();
const kelvaron::IdentityKey& test_identity();

// Polls `done` every 10 ms for up to 15 s.
bool eventually(const std::function<bool()>& done, int timeout_ms = 15000);

}  // namespace kvtest
