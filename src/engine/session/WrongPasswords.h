// The process-wide record of wrong passwords per host, shared by every
// session engine: after repeated wrong passwords a host that cuts the next
// handshake has probably locked this controller out, and the user is told so
// instead of being asked to check the network.
//
// Any thread; one mutex guards the map. Times come from the engine clock.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaron {

// A wrong password for `peer_key` now; records older than an hour go first.
void note_wrong_password(const std::string& peer_key);
// A successful connection clears the host's count.
void clear_wrong_passwords(const std::string& peer_key);
// The host cut a handshake: true when that follows 3 or more wrong passwords
// within the lock-out (5 s after the third, doubling with each further one,
// at most 10 min).
bool lockout_suspected(const std::string& peer_key);

}  // namespace kelvaron
