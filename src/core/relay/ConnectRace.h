// The controller's two routes to a device code, tried side by side: a direct
// lookup (an address at which the host answers, for example on the LAN) and
// a relay route (a socket already paired with the host). The direct lookup
// gets a short head start; whichever result comes first goes to the connect
// road, and when a direct endpoint then fails to connect the controller can
// still wait for the relay route's socket.
//
// Threads: the controller's engine thread calls run, wait_relay and
// drop_relay and destroys the object; the two route threads write their
// results under mutex_ and wake it through cv_. The stop flags are atomics
// the route callables read without the mutex.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/base/Endpoint.h"
#include "core/relay/RelayClient.h"

namespace kelvaron {

constexpr int kConnectHeadStartMs = 300;
constexpr int kConnectRaceStepMs = 20;
// The host gives up on a joined relay connection whose handshake has not
// finished 4000 ms after it started; a paired socket older than this is
// not handed on but paired again.
constexpr int64_t kRelaySocketFreshMs = 2500;

struct RaceResult {
  uint32_t kind = 0;  // 0 nothing, 1 direct endpoint, 2 relay socket
  Endpoint endpoint{"127.0.0.1", 19000};
  SOCKET socket = 0;
  RelayPairing pairing;
  bool direct_done = false;
  bool relay_started = false;
  int32_t direct_error = 0;
  int32_t relay_error = 0;
  bool cancelled = false;
  int64_t elapsed_ms = 0;
};

class ConnectRace {
 public:
  using DirectLookup = std::function<bool(Endpoint* endpoint, ResolveError* error, const std::atomic<bool>* stop)>;
  using RelayRoute =
      std::function<SOCKET(ResolveError* error, const std::atomic<bool>* stop, RelayPairing* pairing)>;

  ConnectRace(DirectLookup direct_lookup, RelayRoute relay_route);
  ~ConnectRace();
  ConnectRace(const ConnectRace&) = delete;
  ConnectRace& operator=(const ConnectRace&) = delete;

  RaceResult run(int head_start_ms, const std::atomic<bool>* cancel, const std::function<void()>& on_relay_start);
  SOCKET wait_relay(const std::atomic<bool>* cancel, ResolveError* error, RelayPairing* pairing,
                    const std::function<void()>& on_relay_start);
  // The direct route connected: the relay route is stopped and a socket it
  // holds or still gets is closed at once, so that the host is not left with
  // a pairing nobody will use.
  void drop_relay();

  std::function<void(SOCKET)> socket_closer;
  // The clock that times the direct lookup's head start and ages a waiting
  // relay socket (now_ms unless replaced; set before run).
  std::function<int64_t()> clock;

 private:
  void start_direct();
  void start_relay(const std::function<void()>& on_relay_start);
  void dispose(SOCKET s);
  // Takes the relay socket when there is one; one that waited too long is
  // disposed of and 0 comes back with *stale set.
  SOCKET take_relay_socket(RelayPairing* pairing, bool* stale);

  DirectLookup direct_lookup_;
  RelayRoute relay_route_;
  std::atomic<bool> stop_direct_{false};
  std::atomic<bool> stop_relay_{false};
  std::thread direct_thread_;
  std::thread relay_thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool direct_done_ = false;
  bool direct_ok_ = false;
  Endpoint direct_endpoint_{"127.0.0.1", 19000};
  ResolveError direct_error_ = ResolveError::None;
  bool relay_done_ = false;
  SOCKET relay_socket_ = 0;
  int64_t relay_socket_ms_ = 0;
  RelayPairing relay_pairing_;
  ResolveError relay_error_ = ResolveError::None;
  bool repaired_ = false;
};

}  // namespace kelvaron
