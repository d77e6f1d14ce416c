/*
 * Connects two links inside one process by dialling on a second thread while the constructing
 * thread accepts, because both ends of the handshake must run at once.
 */
#include "support/SharedLinkPair.h"

#include <thread>

#include "support/LinkTestSupport.h"
#include "support/Loopback.h"

namespace kvtest {

SharedLinkPair::SharedLinkPair() {
  winsock_up();
  if (!host->listen(0)) return;
  host->set_answer_pings(true);
  bool connected = false;
  std::thread dial([&] { connected = controller->connect("127.0.0.1", host->listen_port(), nullptr); });
  int taken = 0;
  wait_until([&] {
    host->accept_one(false);
    taken = host->take_pending();
    return taken != 0;
  });
  // Joined before connected is read, since the dialling thread writes it without a lock.
  dial.join();
  if (taken != 1 || !connected) return;
  host->start_io(nullptr);
  controller->start_io(nullptr);
  ok = true;
}

SharedLinkPair::~SharedLinkPair() {
  if (controller) controller->close();
  if (host) host->close();
}

}  // namespace kvtest
