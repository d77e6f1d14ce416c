// What the main host engine hands the interface for every further controller
// it admits while a session runs (signal 38), and the queue through which the
// guest engines report their admission failures back to it.
//
// Threads: a ticket is made on the main engine's worker, travels to the UI
// thread and is consumed by one guest engine's start_guest. GuestStrikes is
// shared by the main engine and its guests and guarded by its own mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/link/Link.h"

namespace kelvaron {

constexpr size_t kMaxGuestStrikes = 64;
// How long a turned-away controller's farewell may take to leave. Its link's
// I/O threads start just before it, and on a loaded machine the send thread
// was seen not to run within send_last's usual 100 ms: the link closed with
// the end reason still queued and the controller heard nothing. The wait
// ends as soon as the message is out, on a thread nobody waits for.
constexpr int64_t kTurnAwayFarewellMs = 5000;

// Admission failures of guest engines, counted by the main engine only.
struct GuestStrikes {
  struct Report {
    std::string source;
    std::string fingerprint;
    bool wrong_secret = false;
  };
  std::mutex mutex;
  std::vector<Report> reports;  // at most kMaxGuestStrikes

  // Queues one report; false (dropped) when the queue is full.
  bool add(const std::string& source, const std::string& fingerprint, bool wrong_secret);
  std::vector<Report> take();
};

struct GuestTicket {
  std::unique_ptr<LinkHandover> handover;
  std::string fingerprint;
  std::string relay_route;  // the relay server of the main engine's relayed session, or empty
  bool was_disconnected = false;
  std::shared_ptr<GuestStrikes> strikes;
};

// Tells a handed-over controller the end reason and closes its connection,
// on a detached thread that owns the handover. Without a handover, while the
// process exits, or when no thread can be started, the handover is only
// destroyed (its socket closed).
void bye_and_close(std::unique_ptr<LinkHandover> handover, uint32_t reason);

}  // namespace kelvaron
