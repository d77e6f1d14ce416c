// The relayed connections the registrar delivers, before the worker takes
// them: one waits at a time, and none while a session runs with second
// sessions off.
#include <gtest/gtest.h>

#include "core/net/Net.h"
#include "engine/host/HostEngine.h"
#include "support/Loopback.h"

namespace kelvaron {

class HostEngineTestAccess {
 public:
  static void incoming(HostEngine& e, SOCKET s) { e.on_relay_incoming(s, nullptr); }
  static SOCKET take(HostEngine& e, std::string* route) { return e.take_relay_socket(route); }
  static void serving(HostEngine& e) { e.state_ = kHostServing; }
};

}  // namespace kelvaron

namespace kvtest {
namespace {

using kelvaron::HostEngine;
using kelvaron::HostEngineTestAccess;

// Whether the far end of a connection was closed (a read sees the end).
bool closed_far_end(SOCKET s) {
  if (kelvaron::wait_readable(s, 5000) <= 0) return false;
  char byte = 0;
  return recv(s, &byte, 1, 0) == 0;
}

bool still_open(SOCKET s) { return kelvaron::wait_readable(s, 50) == 0; }

TEST(RelayHandOver, ASecondConnectionBeforeTheFirstIsTakenIsClosed) {
  winsock_up();
  HostEngine engine;
  SocketPair first, second;
  HostEngineTestAccess::incoming(engine, std::exchange(first.host, 0));
  HostEngineTestAccess::incoming(engine, std::exchange(second.host, 0));
  EXPECT_TRUE(closed_far_end(second.client));
  EXPECT_TRUE(still_open(first.client));
  std::string route = "x";
  const SOCKET taken = HostEngineTestAccess::take(engine, &route);
  ASSERT_NE(taken, 0u);
  EXPECT_EQ(route, "") << "no registrar record, no source";
  kelvaron::close_socket(taken);
  EXPECT_TRUE(closed_far_end(first.client));
  EXPECT_EQ(HostEngineTestAccess::take(engine, &route), 0u);
}

TEST(RelayHandOver, NoneWhileServingWithSecondSessionsOff) {
  winsock_up();
  HostEngine engine;
  HostEngineTestAccess::serving(engine);
  SocketPair pair;
  HostEngineTestAccess::incoming(engine, std::exchange(pair.host, 0));
  EXPECT_TRUE(closed_far_end(pair.client));
  engine.set_guest_slots(1);
  SocketPair other;
  HostEngineTestAccess::incoming(engine, std::exchange(other.host, 0));
  EXPECT_TRUE(still_open(other.client));
  std::string route;
  const SOCKET taken = HostEngineTestAccess::take(engine, &route);
  EXPECT_NE(taken, 0u);
  kelvaron::close_socket(taken);
}

}  // namespace
}  // namespace kvtest
