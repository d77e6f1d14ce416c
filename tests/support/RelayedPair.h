// Two real links whose TCP connection runs through a TCP meeting point of the
// UDP bench (tests/fixtures/net/udp_lab.py), as through a relay server that
// the test can cut, so that both are "relay" links; their UDP path runs
// through the bench's impairment relays.
#pragma once

#include <string>

#include "support/LinkTestSupport.h"
#include "core/link/Link.h"
#include "support/UdpLab.h"

// Fails the test when the UDP bench is not running.
#define REQUIRE_LAB()                                          \
  do {                                                         \
    std::string why_;                                          \
    if (!kvtest::UdpLab::available(&why_)) GTEST_FAIL() << why_; \
  } while (0)

namespace kvtest {

// Times short enough that a test sees the path checks within a second.
kelvaron::Link::UdpTimes quick_times();

struct RelayedPair {
  kelvaron::Link host;
  kelvaron::Link controller;
  EventLog host_events;
  EventLog controller_events;
  UdpLab::Reflector tcp;  // the meeting point: id and port
  bool ok = false;

  explicit RelayedPair(const kelvaron::Link::UdpTimes* times = nullptr);
  ~RelayedPair();
  RelayedPair(const RelayedPair&) = delete;
  RelayedPair& operator=(const RelayedPair&) = delete;

  // Brings the UDP path up through an impairment relay: the controller
  // probes its A side, the host its B side.
  bool up_through(const UdpLab::Pair& p, int timeout_ms = 30000);
  // Both sides move control onto the stream.
  bool switch_both();
};

}  // namespace kvtest
