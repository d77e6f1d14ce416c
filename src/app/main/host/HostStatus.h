// The texts the interface shows for the host's state and its relay
// registration: the remote page's status line, the relay banner and the tray's
// status line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// One served controller as the status line counts it.
struct ServedController {
  std::wstring name;  // empty reads "未知设备"
  bool viewOnly = false;
};
// The home page's line while controllers are served, the first one first;
// `mainServing`: the first is the main session's, whose voice call and route
// the line may name. Empty with nobody served.
std::wstring servingStatusLine(const std::vector<ServedController>& served, bool mainServing, bool voiceLive,
                               const std::wstring& route);
// The tray's tip while `count` (1 or more) controllers are served.
std::wstring servingTrayTip(size_t count, bool allViewOnly);

}  // namespace kelvaron
