// What a session feature needs of its link, as three callables: send a message
// into one connection (an epoch noted when the feature's work began), the
// number of messages waiting in the send queues, and the current epoch.
// Threads a feature starts (terminal readers, tunnel pumps, print senders)
// send with the epoch of the connection they were started for, so none ever
// writes into a later connection. All three may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/link/Link.h"

namespace kelvaron {

struct LinkPort {
  std::function<bool(Packet&& message, uint64_t epoch)> send;
  std::function<size_t()> queued;
  std::function<uint64_t()> epoch;
};

// The port of a link that outlives every feature using it.
inline LinkPort link_port(Link& link) {
  return LinkPort{[&link](Packet&& message, uint64_t epoch) { return link.send(std::move(message), epoch); },
                  [&link] { return link.queued(); }, [&link] { return link.epoch(); }};
}

}  // namespace kelvaron
