// TCP hole punch for one side of one relayed session: learns this side's
// public TCP address from the relay server ("WHOAMI"), then, once the peer's
// public address is known, repeats simultaneous connects from the same local
// port until one gets through. The connected socket is handed to the engine,
// which moves the session onto it.
//
// Threads: the owning engine's thread calls start, connect_to, take_socket,
// result and deletes the punch; the query worker and the connect worker write
// the results under `mutex_` and set the atomic flags. Teardown sets `stop_`
// and joins both workers before anything is freed; every wait step of the
// workers looks at `stop_` (25 ms in the relay's name lookup, 100 ms in the
// query, 10 or 20 ms in the connects, at most 1000 ms inside one line read).
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/Endpoint.h"

namespace kelvaron {

constexpr int kPunchConnectBudgetMs = 8000;
constexpr int kPunchAttemptMs = 1500;
constexpr int kPunchRetryPauseMs = 100;

class TcpPunch {
 public:
  // The results of the public-address query, read once query_finished().
  struct Result {
    uint16_t local_port = 0;
    std::string public_address = "127.0.0.1";
    uint16_t public_port = 19000;
    bool public_address_known = false;
  };

  static std::unique_ptr<TcpPunch> create();
  ~TcpPunch();
  TcpPunch(const TcpPunch&) = delete;
  TcpPunch& operator=(const TcpPunch&) = delete;

  // Starts the public-address query against the relay ("host" or
  // "host:port", port 7443 by default); once per punch.
  void start(const std::string& relay);
  // Starts the simultaneous connects towards the peer's public address when
  // the query found ours and the peer's address can be connected to;
  // otherwise declines at once (connect_finished without a socket), and a
  // later call may still start them.
  void connect_to(const Endpoint& peer);
  // The connected socket, handed out once; the caller owns it then.
  SOCKET take_socket();

  bool query_finished() const { return query_finished_.load(); }
  bool connect_finished() const { return connect_finished_.load(); }
  Result result() const;

 private:
  TcpPunch() = default;
  void run_query(std::string relay);
  void run_connect(Endpoint peer, int budget_ms);

  std::atomic<bool> stop_{false};
  std::atomic<bool> query_finished_{false};
  std::atomic<bool> connect_finished_{false};
  // Engine thread only.
  bool query_started_ = false;
  bool connect_started_ = false;
  std::thread query_worker_;
  std::thread connect_worker_;

  mutable std::mutex mutex_;
  // Under mutex_.
  Result result_;
  SOCKET socket_ = 0;
};

// Whether a relay's answer to "WHOAMI" names a public address this side can
// be reached at: "YOU host:port" with a usable dotted IPv4 host and a port;
// a loopback host only from a relay that is itself on loopback.
bool parse_whoami_answer(const std::string& line, const std::string& relay_address, Endpoint* out);

}  // namespace kelvaron
