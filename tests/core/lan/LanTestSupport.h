// Helpers of the LAN tests. These tests broadcast and multicast, so the
// executable runs only inside the private network namespace that
// tests/fixtures/lan/run.sh makes (a veth pair kv0 10.77.0.1/24 and kv1
// 10.77.0.2/24, default and multicast routes on kv0, TCP resets between the
// veth addresses dropped); its environment refuses to start anywhere else.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/lan/Discover.h"

namespace kvtest {

inline constexpr const char kNsAddress[] = "10.77.0.1";
inline constexpr const char kNsPeerAddress[] = "10.77.0.2";
inline constexpr const char kNsBroadcast[] = "10.77.0.255";

// A UDP socket bound to 0.0.0.0:port (0: any) with SO_REUSEADDR, broadcast
// and membership of the discovery group, as a host on the LAN would have.
SOCKET open_lan_socket(uint16_t port);

struct Datagram {
  std::vector<uint8_t> bytes;
  std::string source;
  uint16_t source_port = 0;
};

// Datagrams until none came for `quiet_ms` (or `max` of them arrived).
std::vector<Datagram> receive_until_quiet(SOCKET s, int quiet_ms, size_t max = 1000);

// The datagrams `keep` accepts (all when it is empty): waits until `wanted` of
// them came, then takes further ones until none came for `quiet_ms`. The
// quiet window shows only that nothing more comes; `timeout_ms` is a safety
// net for the whole wait.
std::vector<Datagram> receive_expected(SOCKET s, size_t wanted, int quiet_ms,
                                       const std::function<bool(const Datagram&)>& keep = nullptr,
                                       int timeout_ms = 10000);

// A scripted device on UDP port 19001: for every well-formed beacon it
// receives, `answer` returns the datagrams to send back to its source, from
// its own socket or from `reply_from` (not owned) when given. Runs on its own
// thread until destroyed.
class FakeLanHost {
 public:
  using Answer = std::function<std::vector<std::vector<uint8_t>>(const kelvaron::Beacon& query)>;
  explicit FakeLanHost(Answer answer, SOCKET reply_from = 0);
  ~FakeLanHost();
  FakeLanHost(const FakeLanHost&) = delete;
  FakeLanHost& operator=(const FakeLanHost&) = delete;
  bool ok() const { return socket_ != 0; }
  int queries_seen() const { return queries_.load(); }

 private:
  SOCKET socket_ = 0;
  SOCKET reply_from_ = 0;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// A beacon put together byte by byte: header, name and any tail.
std::vector<uint8_t> raw_beacon(uint8_t kind, const std::string& code, uint16_t port, const std::string& name,
                                const std::vector<uint8_t>& tail = {});

// A UDP socket bound to 198.51.100.7, an address on the namespace's loopback
// that lies outside every private range and adapter subnet; 0 on failure.
SOCKET open_outsider_socket();

// A code that is not this device's own.
std::string other_code(const std::string& wanted);

}  // namespace kvtest
