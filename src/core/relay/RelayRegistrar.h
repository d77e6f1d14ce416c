// The host's registration with a relay: on a thread of its own the registrar
// picks a relay from the ranked list, connects, proves the device's identity
// (REG, CHALLENGE, AUTH), tells the relay its LAN addresses, keeps the
// connection alive with PING and registers again after any failure with a
// growing back-off. When a controller asks the relay for this host, the relay
// sends OPEN; the registrar joins on a second connection (JOIN, "GO") and
// hands that socket to the host engine.
//
// Threads: start, stop and take_join come from the host engine's threads.
// Everything the run uses (the list, the current and last reported relay,
// the device id, the no-fingerprint flag, the callbacks) is set by start
// before the thread starts and then belongs to the registrar thread. The
// state is an atomic; the registration socket is published and cleared under
// socket_mutex_; the join records live under join_mutex_. Both callbacks run
// on the registrar thread, which stop joins: they must not wait for the
// thread that calls stop.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/Endpoint.h"

namespace kelvaron {

class IdentityKey;

enum class RelayState : uint8_t {
  Off = 0,
  Connecting = 1,
  Registered = 2,
  Unreachable = 3,
  IdTaken = 4,
  IdentityRefused = 5,
  Banned = 6,
  Refused = 7,
};

constexpr int64_t kRegistrarFirstBackoffMs = 1000;
constexpr int64_t kRegistrarMaxBackoffMs = 30000;
// A registration that ends sooner than this (a relay that accepts and then
// drops) is followed by the back-off, so such a relay is not hammered.
constexpr int64_t kRegistrarSteadyMs = 60000;
constexpr int64_t kRegistrarPingEveryMs = 20000;
constexpr int64_t kRegistrarPingAnswerMs = 10000;
constexpr int kRegistrarHoldStepMs = 1000;
constexpr int kRegistrarPauseStepMs = 100;
constexpr int kRegistrarLineBytes = 256;
constexpr int kRegistrarLineWaitMs = 8000;
constexpr int kRegistrarKeepAliveIdleMs = 15000;
constexpr int kRegistrarKeepAliveIntervalMs = 5000;
constexpr size_t kMaxJoinRecords = 4;
constexpr size_t kMaxLanAddresses = 8;

// A joined data connection the host engine has not taken yet.
struct JoinRecord {
  SOCKET socket = 0;
  std::string token;
  std::string relay;   // "host:port" of the relay ("[v6]:port" for IPv6)
  std::string source;  // 16 lower-case hex digits, or empty
};

// Time, waits, the identity and address changes as the registrar sees them.
// The registrar's own thread is the only caller. Tests replace parts of it to
// run the PING interval and the back-off without waiting, and to signal
// address changes (which Wine never reports).
class RegistrarEnv {
 public:
  virtual ~RegistrarEnv();
  virtual int64_t now();
  // The back-off: returns after `ms` or soon after `stop` is set.
  virtual void pause(int64_t ms, const std::atomic<bool>& stop);
  // One wait of the holding loop: 1 readable, 0 nothing, -1 error.
  virtual int wait_readable(SOCKET s, int ms);
  virtual const IdentityKey& identity();
  virtual std::vector<std::string> local_addresses();
  // IP Helper's address-change notification: arm (true when a change will be
  // reported), poll once, and cancel.
  virtual bool watch_addresses();
  virtual bool addresses_changed();
  virtual void unwatch_addresses();

 private:
  HANDLE address_event_ = nullptr;
  OVERLAPPED address_overlapped_{};
  bool address_armed_ = false;
};

// "LAN" and up to 8 private IPv4 addresses (neither 127.x nor 169.254.x), or
// empty when none is left.
std::string lan_line(const std::vector<std::string>& addresses);
// "FROM <token> <16 lower-case hex digits>"; false for anything else.
bool parse_from_line(const std::string& line, std::string* token, std::string* source);
// The text the host signs for a CHALLENGE.
std::string registration_text(const std::string& device_id, const std::string& nonce);

class RelayRegistrar {
 public:
  using SocketCallback = std::function<void(SOCKET)>;
  using StateCallback = std::function<void(RelayState, const std::string& relay)>;

  // Without an environment the real clock, waits and identity are used.
  explicit RelayRegistrar(std::shared_ptr<RegistrarEnv> env = nullptr);
  ~RelayRegistrar();
  RelayRegistrar(const RelayRegistrar&) = delete;
  RelayRegistrar& operator=(const RelayRegistrar&) = delete;

  // Stops a run first; then runs when the list and the device id are not
  // empty. The socket callback owns every joined socket it is given.
  void start(const std::vector<std::string>& relays, const std::string& device_id, SocketCallback on_socket,
             StateCallback on_state);
  // Ends the run at once and gives the state it had; the state becomes Off
  // without a report. Joined sockets already handed over are not touched.
  RelayState stop();
  std::optional<JoinRecord> take_join(SOCKET s);

  RelayState state() const { return static_cast<RelayState>(state_.load()); }
  const std::atomic<bool>& stop_flag() const { return stop_; }

 private:
  void run();
  void set_state(RelayState s);
  void backoff_wait(int64_t* backoff);
  RelayState register_on(SOCKET s);
  void hold(SOCKET s, const Endpoint& relay);
  void on_open(const Endpoint& relay, const std::string& token, const std::string& source);
  SOCKET join(const Endpoint& relay, const std::string& token, const std::string& fingerprint, std::string* answer);
  bool read_line(SOCKET s, std::string* line);
  void send_lan(SOCKET s, bool* failed);

  std::shared_ptr<RegistrarEnv> env_;
  std::atomic<bool> stop_{true};
  std::atomic<uint8_t> state_{static_cast<uint8_t>(RelayState::Off)};
  std::atomic<SOCKET> registration_socket_{0};
  std::mutex socket_mutex_;
  std::thread thread_;
  std::vector<std::string> relays_;
  std::string current_relay_;
  std::string last_reported_;
  std::string device_id_;
  bool no_fingerprint_ = false;
  SocketCallback on_socket_;
  StateCallback on_state_;
  std::mutex join_mutex_;
  std::deque<JoinRecord> joins_;
};

}  // namespace kelvaron
