// Real host and controller links over loopback for the link tests.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/link/Link.h"
#include "support/Loopback.h"

namespace kvtest {

// Polls `done` every 5 ms for at most `timeout_ms`.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000);

// Records the events a link raises.
struct EventLog {
  std::mutex mutex;
  std::vector<kelvaron::LinkEvent> events;
  // Runs after each recorded event, on the link's thread and outside the
  // lock; may be set at any time.
  std::function<void(kelvaron::LinkEvent)> then;  // under mutex
  std::function<void(kelvaron::LinkEvent)> handler();
  size_t count(kelvaron::LinkEvent e);
  void set_then(std::function<void(kelvaron::LinkEvent)> f);
};

// A host link listening on a free port of 127.0.0.1 and the host side of its
// accept-and-take loop.
struct HostSide {
  kelvaron::Link link;
  uint16_t port = 0;
  HostSide();
  // Accepts and takes handshakes until one succeeds (1) or fails (2), or 0 on
  // time-out.
  int serve_one(int timeout_ms = 10000);
};

// A host and a controller connected to each other, I/O started on both.
struct LinkPair {
  HostSide host;
  kelvaron::Link controller;
  EventLog host_events;
  EventLog controller_events;
  bool ok = false;
  // `before` runs on both links before they connect (passwords, verdicts).
  explicit LinkPair(const std::function<void(kelvaron::Link& host, kelvaron::Link& controller)>& before = nullptr);
  ~LinkPair();
};

// Everything the owner drains within `timeout_ms`, until `enough` holds.
std::vector<kelvaron::Packet> drain_until(kelvaron::Link& link,
                                          const std::function<bool(const std::vector<kelvaron::Packet>&)>& enough,
                                          int timeout_ms = 10000);

// A 64x48 video message of `n` bytes of a pattern that `seed` shifts, so that
// two messages of one test differ.
kelvaron::Packet video_of(size_t n, uint8_t seed);

}  // namespace kvtest
