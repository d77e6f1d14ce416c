/*
 * Races a direct address lookup against a relay pairing, each on its own thread, and hands the
 * first usable result to the caller. run starts the lookup, adds the relay route after the head
 * start or as soon as the lookup has failed, and polls both results under mutex_. After a direct
 * win the relay route keeps going, so the caller can fall back on wait_relay or give it up with
 * drop_relay. A socket has one owner at a time: whoever takes relay_socket_ sets it to 0 under the
 * lock.
 */
#include "core/relay/ConnectRace.h"

#include <chrono>

#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/base/Text.h"

namespace kelvaron {

ConnectRace::ConnectRace(DirectLookup direct_lookup, RelayRoute relay_route)
    : clock([] { return now_ms(); }),
      direct_lookup_(std::move(direct_lookup)),
      relay_route_(std::move(relay_route)) {}

ConnectRace::~ConnectRace() {
  // Both flags are set before the first join, so the routes wind down together. After the joins no
  // thread can write relay_socket_, which is why it is read without the lock.
  stop_direct_.store(true);
  stop_relay_.store(true);
  if (direct_thread_.joinable()) direct_thread_.join();
  if (relay_thread_.joinable()) relay_thread_.join();
  if (relay_socket_ != 0) dispose(relay_socket_);
}

void ConnectRace::dispose(SOCKET s) {
  if (s == 0) return;
  if (socket_closer) {
    socket_closer(s);
  } else {
    close_socket(s);
  }
}

void ConnectRace::start_direct() {
  direct_thread_ = std::thread([this] {
    Endpoint endpoint{"127.0.0.1", 19000};
    ResolveError error = ResolveError::None;
    const bool ok = direct_lookup_(&endpoint, &error, &stop_direct_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      direct_done_ = true;
      direct_ok_ = ok;
      direct_endpoint_ = endpoint;
      direct_error_ = ok ? ResolveError::None : error;
    }
    cv_.notify_all();
  });
}

// Must be called without mutex_ held, since it locks the mutex itself. The join also matters
// because assigning to a std::thread that is still joinable ends the process.
void ConnectRace::start_relay(const std::function<void()>& on_relay_start) {
  if (on_relay_start) on_relay_start();
  if (relay_thread_.joinable()) relay_thread_.join();  // a finished earlier pairing
  {
    std::lock_guard<std::mutex> lock(mutex_);
    relay_done_ = false;
    relay_error_ = ResolveError::None;
  }
  relay_thread_ = std::thread([this] {
    ResolveError error = ResolveError::None;
    RelayPairing pairing;
    SOCKET s = relay_route_(&error, &stop_relay_, &pairing);
    SOCKET unwanted = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stopped meanwhile (cancelled, dropped after a direct connect, or the
      // race is ending): the pairing is given up at once.
      if (s != 0 && stop_relay_.load()) {
        unwanted = s;
        s = 0;
        error = ResolveError::Cancelled;
      }
      relay_done_ = true;
      relay_socket_ = s;
      relay_socket_ms_ = clock();
      relay_error_ = s != 0 ? ResolveError::None : error;
      relay_pairing_ = pairing;
    }
    cv_.notify_all();
    // Closed outside the lock, so that the replaceable socket_closer does not run while the engine
    // thread waits for mutex_.
    dispose(unwanted);
  });
}

// Call with mutex_ held. A socket that waited 2500 ms is still handed on, one at 2501 ms is stale.
// Once repaired_ is set the age no longer counts, which limits wait_relay to one new pairing.
SOCKET ConnectRace::take_relay_socket(RelayPairing* pairing, bool* stale) {
  *stale = false;
  const SOCKET s = relay_socket_;
  relay_socket_ = 0;
  if (s == 0) return 0;
  const int64_t waited = clock() - relay_socket_ms_;
  if (waited > kRelaySocketFreshMs && !repaired_) {
    LOG_INFO("relay: the paired connection waited %lld ms, pairing again", static_cast<long long>(waited));
    *stale = true;
    dispose(s);
    return 0;
  }
  if (pairing) *pairing = relay_pairing_;
  return s;
}

RaceResult ConnectRace::run(int head_start_ms, const std::atomic<bool>* cancel,
                            const std::function<void()>& on_relay_start) {
  RaceResult result;
  const int64_t start = now_ms();
  const int64_t deadline = clock() + (head_start_ms > 0 ? head_start_ms : 0);
  if (direct_lookup_) start_direct();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (cancel && cancel->load()) {
      result.cancelled = true;
      break;
    }
    // Checked before the relay result, so the direct endpoint wins when both are ready in the same
    // step. The relay socket then stays stored for wait_relay.
    if (direct_done_ && direct_ok_) {
      result.kind = 1;
      result.endpoint = direct_endpoint_;
      break;
    }
    if (relay_done_ && relay_socket_ != 0) {
      result.kind = 2;
      result.socket = relay_socket_;
      relay_socket_ = 0;
      result.pairing = relay_pairing_;
      break;
    }
    // joinable stays true after the thread has finished, so this means "was ever started" and a
    // failed relay route is not started again here.
    const bool relay_started = relay_thread_.joinable();
    const bool direct_running = direct_lookup_ && !direct_done_;
    bool start_now = false;
    if (direct_running) {
      start_now = relay_route_ && !relay_started && clock() >= deadline;
    } else if (relay_route_ && !relay_started) {
      start_now = true;
    } else if (!relay_route_ || relay_done_) {
      break;
    }
    if (start_now) {
      lock.unlock();
      start_relay(on_relay_start);
      lock.lock();
      continue;
    }
    // The timeout is needed because neither the caller's cancel flag nor the head start deadline
    // notifies cv_.
    cv_.wait_for(lock, std::chrono::milliseconds(kConnectRaceStepMs));
  }
  result.direct_done = direct_done_;
  result.direct_error = static_cast<int32_t>(direct_error_);
  result.relay_started = relay_thread_.joinable();
  result.relay_error = static_cast<int32_t>(relay_error_);
  lock.unlock();
  result.elapsed_ms = now_ms() - start;
  // With kind 1 the lookup has already ended. The relay route is stopped only on a cancel, as
  // wait_relay may still want it.
  if (result.kind != 1) stop_direct_.store(true);
  if (result.cancelled) stop_relay_.store(true);
  return result;
}

SOCKET ConnectRace::wait_relay(const std::atomic<bool>* cancel, ResolveError* error, RelayPairing* pairing,
                               const std::function<void()>& on_relay_start) {
  if (error) *error = ResolveError::None;
  if (!relay_route_) return 0;
  if (!relay_thread_.joinable()) start_relay(on_relay_start);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Tested before the cancel flag, so a pairing that is already finished is delivered even if a
    // cancel came in.
    if (relay_done_) {
      bool stale = false;
      const SOCKET s = take_relay_socket(pairing, &stale);
      if (stale) {
        repaired_ = true;
        lock.unlock();
        start_relay(on_relay_start);
        lock.lock();
        continue;
      }
      if (error) *error = relay_error_;
      if (s == 0 && relay_error_ == ResolveError::None) {
        // The socket was dropped before anyone took it.
        if (error) *error = ResolveError::Cancelled;
      }
      return s;
    }
    if (cancel && cancel->load()) {
      stop_relay_.store(true);
      if (error) *error = ResolveError::Cancelled;
      return 0;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(kConnectRaceStepMs));
  }
}

void ConnectRace::drop_relay() {
  // The flag goes up before the lock is taken. A relay thread that stored its socket earlier loses
  // it to the lines below, and one that comes later sees the flag and closes its own.
  stop_relay_.store(true);
  SOCKET s = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s = relay_socket_;
    relay_socket_ = 0;
  }
  dispose(s);
}

}  // namespace kelvaron
