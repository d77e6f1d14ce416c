/*
 * Gives the LAN tests sockets, bounded receive loops, hand-built beacons and a scripted device
 * that answers them. The receive loops wait in short slices, so silence ends a test instead of
 * hanging it. The scripted device polls its socket on a thread of its own and shares only atomics
 * with the test while it runs. Before the first test a global environment checks the adapter
 * addresses and ends the process if they are not the test network's.
 */
#include "core/lan/LanTestSupport.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/base/DataDir.h"
#include "core/link/Identity.h"
#include "core/net/Net.h"
#include "core/base/Text.h"

namespace kvtest {

SOCKET open_lan_socket(uint16_t port) { return kelvaron::open_discovery_socket(port); }

// The quiet window starts afresh with each datagram, so a steady stream ends only at `max`. A
// timeout, an error and an empty datagram all end the loop alike, because each gives n <= 0.
std::vector<Datagram> receive_until_quiet(SOCKET s, int quiet_ms, size_t max) {
  std::vector<Datagram> got;
  uint8_t buffer[2048];
  while (got.size() < max) {
    Datagram d;
    const int n = kelvaron::udp_recv_from(s, buffer, sizeof buffer, &d.source, &d.source_port, quiet_ms, nullptr);
    if (n <= 0) break;
    d.bytes.assign(buffer, buffer + n);
    got.push_back(std::move(d));
  }
  return got;
}

std::vector<Datagram> receive_expected(SOCKET s, size_t wanted, int quiet_ms,
                                       const std::function<bool(const Datagram&)>& keep, int timeout_ms) {
  std::vector<Datagram> got;
  const int64_t deadline = kelvaron::now_ms() + timeout_ms;
  // One datagram within `wait_ms`, kept when `keep` wants it; false on silence.
  auto take = [&](int64_t wait_ms) {
    // At least 1 ms is waited, even when `quiet_ms` is 0. The limit of one datagram lets the
    // caller look at the deadline between any two.
    std::vector<Datagram> one = receive_until_quiet(s, static_cast<int>(std::max<int64_t>(wait_ms, 1)), 1);
    if (one.empty()) return false;
    if (!keep || keep(one[0])) got.push_back(std::move(one[0]));
    return true;
  };
  // Silence does not end this phase, so the result of `take` is ignored and only the count or the
  // deadline counts. At the deadline the caller gets what has come, which can be fewer than
  // `wanted`.
  while (got.size() < wanted) {
    const int64_t left = deadline - kelvaron::now_ms();
    if (left <= 0) return got;
    take(std::min<int64_t>(left, 200));
  }
  // Here silence does end the wait. A datagram that `keep` rejects still returns true and so
  // restarts the quiet window.
  while (kelvaron::now_ms() < deadline && take(quiet_ms)) {
  }
  return got;
}

FakeLanHost::FakeLanHost(Answer answer, SOCKET reply_from) : reply_from_(reply_from), answer_(std::move(answer)) {
  socket_ = open_lan_socket(kelvaron::kDiscoveryPort);
  if (socket_ == 0) return;
  thread_ = std::thread([this] {
    uint8_t buffer[kelvaron::kBeaconBufferBytes];
    // The 50 ms receive timeout below bounds how long the destructor waits for this loop to see
    // `stop_`.
    while (!stop_.load()) {
      std::string source;
      uint16_t source_port = 0;
      const int n = kelvaron::udp_recv_from(socket_, buffer, sizeof buffer, &source, &source_port, 50, nullptr);
      if (n <= 0) continue;
      kelvaron::Beacon query;
      if (!kelvaron::parse_beacon(buffer, static_cast<size_t>(n), &query)) continue;
      // Counted before the answers go out, so a test that has received an answer already finds its
      // query in `queries_seen()`.
      ++queries_;
      for (const std::vector<uint8_t>& reply : answer_(query))
        kelvaron::udp_send_to(reply_from_ ? reply_from_ : socket_, reply.data(), static_cast<int>(reply.size()), source, source_port);
    }
  });
}

FakeLanHost::~FakeLanHost() {
  // The order matters: the thread reads `socket_` until it is joined, so the socket may be closed
  // only afterwards. `reply_from_` stays open for its owner.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  kelvaron::close_socket(socket_);
}

SOCKET open_outsider_socket() {
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return 0;
  sockaddr_in a{};
  // The port stays 0 from the initializer, so the system picks a free one.
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "198.51.100.7", &a.sin_addr);
  if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return 0;
  }
  return s;
}

std::vector<uint8_t> raw_beacon(uint8_t kind, const std::string& code, uint16_t port, const std::string& name,
                                const std::vector<uint8_t>& tail) {
  std::vector<uint8_t> b{'K', 'V', '0', '3', 1, kind};
  b.insert(b.end(), code.begin(), code.end());
  // The port goes low byte first: 19001 is 0x4A39 and becomes 39 4A. The name's length has a
  // single byte, so names must stay within 255 bytes.
  b.push_back(static_cast<uint8_t>(port & 0xFF));
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

std::string other_code(const std::string& wanted) {
  return wanted == kelvaron::device_code().code ? std::string("987654321") : wanted;
}

namespace {

// Refuses to run anywhere but in the namespace that run.sh makes: its
// variable is set and every adapter address is one of the veth pair's, so a
// machine with a real interface can never be broadcast on from here.
class LanNamespaceGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    kelvaron::net_startup();
    const std::vector<std::string> addresses = kelvaron::local_ipv4_addresses();
    bool inside = kelvaron::get_env("KELVARON_LAN_NAMESPACE") == "1" && !addresses.empty();
    bool has_own = false;
    for (const std::string& a : addresses) {
      if (a.compare(0, 8, "10.77.0.") != 0) inside = false;
      if (a == kNsAddress) has_own = true;
    }
    if (!inside || !has_own) {
      std::string list;
      for (const std::string& a : addresses) list += " " + a;
      fprintf(stderr,
              "lan tests: refusing to run outside the test network namespace (adapters:%s). "
              "Run them with tests/fixtures/lan/run.sh (scripts/test.sh does).\n",
              list.c_str());
      // `_Exit` runs no destructors and need not flush streams, so the message is flushed by hand
      // first.
      fflush(stderr);
      std::_Exit(2);
    }
    // One data folder for the whole run: the device code, identity key and
    // trust store are settled once per process.
    kelvaron::set_profile_name(L"lantests");
  }
};

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment and deletes it.
[[maybe_unused]] const auto* const kGuard = ::testing::AddGlobalTestEnvironment(new LanNamespaceGuard);

}  // namespace

}  // namespace kvtest
