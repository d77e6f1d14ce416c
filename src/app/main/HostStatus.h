// The texts the interface shows for the host's state and its relay
// registration: the remote page's status line, the relay banner and the tray's
// status line.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaron {

// 0 no server configured, 1 connecting, 2 connected, 3 unreachable, 4 code
// conflict, 5 verification failed, 6 code disabled, 7 unavailable (retrying);
// any other value reads as 0.
struct RelayBanner {
  int tone = 1;
  std::wstring headline;
  std::wstring detail;
};
RelayBanner relayBanner(int relayState);

struct HostStatusLine {
  int tone = 0;
  std::wstring text;
};
// Host state: 0 stopped, 1 listening, 2 a controller waits, 3 serving.
HostStatusLine hostStatus(int hostState, uint8_t relayState, bool listen);
// The status line while listening, by relay state.
HostStatusLine relayStatus(int relayState);
// The tray's status line (empty while listening or admitting).
std::wstring trayStatus(int hostState, bool listen);

}  // namespace kelvaron
