// Every connection the program makes to a relay server goes through
// relay_dial, which decides how the relay is reached: straight over TCP to
// its own port, through the configured HTTP or SOCKS5 proxy, or through the
// WebSocket tunnel on port 443 when the plain port is blocked.
//
// relay_dial may run on many threads at once; the only shared value is the
// process-wide "port 443 first" deadline, an atomic.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/base/Endpoint.h"

namespace kelvaron {

// After the direct path failed and the tunnel worked, dials go to the tunnel
// first for this long.
constexpr int64_t kRelay443FirstMs = 600000;
constexpr int kRelayProxyTimeoutMs = 8000;

// A connected, blocking socket to the relay (for the tunnel, the local end of
// its loopback pair), or 0. `cancel` (may be null) is honoured by every step:
// once it is set the call returns at once and nothing is logged any more.
// `used_443` (may be null) tells whether the socket came through the tunnel.
// settings.json is read afresh at every dial.
SOCKET relay_dial(const Endpoint& relay, const std::atomic<bool>* cancel, bool* used_443);

// The WebSocket URL of a relay: "wss://" + host + "/relay", empty for an
// empty host. In a test build KELVARON_RELAY_WS replaces it ("off": none).
std::string relay_ws_url(const Endpoint& relay);

// The process-wide time (now_ms clock) until which automatic dials try the
// tunnel first; 0 when none.
int64_t relay_443_first_until();
void set_relay_443_first_until(int64_t when_ms);

}  // namespace kelvaron
