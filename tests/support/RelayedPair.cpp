/*
 * Builds two links in one test process that meet through the bench's TCP reflector, then lets the
 * test raise their UDP path and move control onto it. The constructor returns with ok still false
 * at the first step that fails, so a test checks ok before up_through, and calls switch_both after
 * that.
 */
#include "support/RelayedPair.h"

#include "support/Loopback.h"

namespace kvtest {

using namespace kelvaron;

Link::UdpTimes quick_times() {
  Link::UdpTimes t;
  t.query_ms = 20;
  t.keepalive_ms = 60;
  t.silence_ms = 400;
  t.relay_gone_silence_ms = 300;
  t.icmp_silence_ms = 200;
  return t;
}

RelayedPair::RelayedPair(const Link::UdpTimes* times) {
  winsock_up();
  tcp = UdpLab::tcp_pair();
  if (!tcp.port) return;
  SOCKET host_socket = connect_loopback(tcp.port);
  SOCKET controller_socket = connect_loopback(tcp.port);
  if (!host_socket || !controller_socket) {
    close_and_clear(host_socket);
    close_and_clear(controller_socket);
    return;
  }
  host.set_answer_pings(true);
  if (!host.adopt(host_socket, true, false, "")) {
    close_and_clear(host_socket);
    close_and_clear(controller_socket);
    return;
  }
  if (!controller.connect_over(controller_socket, true)) return;
  int taken = 0;
  // The host's side is not ready at once, so this polls until take_pending gives a nonzero answer;
  // only 1 counts as success.
  wait_until([&] { return (taken = host.take_pending()) != 0; });
  if (taken != 1) return;
  // Set before start_io, so both links run with these settings from the start.
  for (Link* l : {&host, &controller}) {
    l->set_loopback_candidates_for_tests(true);
    if (times) l->set_udp_times(*times);
  }
  host.start_io(host_events.handler());
  controller.start_io(controller_events.handler());
  ok = host.peer_label() == "relay" && controller.peer_label() == "relay" && host.udp_port() && controller.udp_port();
}

RelayedPair::~RelayedPair() {
  controller.close();
  host.close();
  if (tcp.id) UdpLab::close(tcp.id);
}

bool RelayedPair::up_through(const UdpLab::Pair& p, int timeout_ms) {
  controller.add_peer_candidate("127.0.0.1", p.a);
  host.add_peer_candidate("127.0.0.1", p.b);
  return wait_until([&] { return host.udp_up() && controller.udp_up(); }, timeout_ms);
}

bool RelayedPair::switch_both() {
  host.enable_udp_stream(true);
  controller.enable_udp_stream(true);
  return wait_until([&] { return host.peer_switched() && controller.peer_switched(); }, 30000);
}

}  // namespace kvtest
