// Socket waits that a cancel flag can cut short, for the relay code: the
// relays' answers may take many seconds, and whoever stops a relay operation
// (often the UI thread, through the host engine) must not wait that long.
//
// All functions run on the caller's thread except dial_abandonable's worker;
// the cancel flags are only read.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <functional>
#include <memory>

namespace kelvaron {

// How often the waits below look at their cancel flag.
constexpr int kCancelPollMs = 50;

// Up to `total_ms` for the socket to become readable, in steps of at most
// `step_ms`, while *cancel (may be null) is clear. 1 readable, 0 time-out or
// cancelled, -1 error.
int wait_readable_while(SOCKET s, int total_ms, int step_ms, const std::atomic<bool>* cancel);

// recv_line (one LF-terminated line, CRs before the LF removed, -1 for a
// time-out, close, error or a line longer than capacity - 1) that also gives
// up within kCancelPollMs once *cancel is set.
int recv_line_cancellable(SOCKET s, char* buffer, int capacity, int timeout_ms, const std::atomic<bool>* cancel);

// Runs `dial` with a cancel flag of its own. With a caller's cancel flag the
// dial runs on a worker thread: once *cancel is set the call returns 0 at
// once, the worker's flag is set, and a socket the worker still makes is
// closed by it. Name look-ups, proxy negotiations and WinHTTP calls that
// ignore cancellation therefore never hold the caller up.
SOCKET dial_abandonable(std::function<SOCKET(const std::atomic<bool>* cancel)> dial,
                        const std::atomic<bool>* cancel);

// Shuts a socket down in both directions when a cancel flag is set while the
// object lives, which ends a blocking receive or send on it. One thread,
// started only when there is a flag. The socket must stay open for the whole
// life of the watch: close it only after the watch is destroyed.
class CancelWatch {
 public:
  CancelWatch(SOCKET s, const std::atomic<bool>* cancel);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  // True when the watch shut the socket down.
  bool fired() const { return fired_.load(); }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::atomic<bool> fired_{false};
};

}  // namespace kelvaron
