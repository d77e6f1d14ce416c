// The remote page's card of the sessions this computer runs as the
// controlling side: one line per session (connected, reconnecting or still
// connecting) with its state, a running clock once connected, and the
// buttons that bring its tab forward or end it.
//
// UI thread only. The card's clock ticks on a UiTimer; lines are made as
// needed and only hidden afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/kit/Box.h"
#include "core/signal/UiTimer.h"

namespace kelvaron {

class ActionButton;
class TextView;

// One controlling session as the main window hands it to the card.
struct SessionInfo {
  uint32_t id = 0;        // the main window's number for the session engine, never reused
  std::wstring name;      // display name
  std::wstring detail;    // the code or address when it differs from the name, else empty
  std::wstring status;    // "已连接", "正在连接…", ...
  int32_t state = 0;      // 0 connected, 2 reconnecting, 4 connecting
  int64_t started = 0;    // app_now_ms when it connected; 0 while it has not
  bool connected = false;
  bool reconnecting = false;
  bool switchable = false;  // its tab is in a visible session window
};

// The status, then the elapsed time "hh:mm:ss" once started, then the detail
// after "  ·  ".
std::wstring sessionElapsedText(const SessionInfo& info, int64_t now);

class SessionLine : public Box {
 public:
  SessionLine();
  ~SessionLine() override;

  // Shows the session; `fresh` restarts the guard of the disconnect button.
  void set(const SessionInfo& session, int64_t now, bool fresh);

  std::function<void(uint32_t id)> onSwitch;
  std::function<void(uint32_t id)> onDisconnect;
  SessionInfo info;
  int64_t shownSince = 0;
  TextView* title = nullptr;
  TextView* status = nullptr;
  ActionButton* switchButton = nullptr;
  ActionButton* disconnectButton = nullptr;
};

class SessionsCard : public Panel {
 public:
  SessionsCard();
  ~SessionsCard() override;

  // Rebuilds the lines from `sessions`.
  void apply();
  // Starts or stops the clock by whether a visible line shows a connected session.
  void arm();
  void tick();

  std::function<void(uint32_t id)> onSwitch;
  std::function<void(uint32_t id)> onDisconnect;
  std::vector<SessionInfo> sessions;
  std::vector<SessionLine*> lines;
  TextView* title = nullptr;
  ActionButton* toggle = nullptr;
  Box* lineBox = nullptr;
  bool showAll = false;
  bool ticking = false;  // the clock is armed
  UiTimer timer;
};

}  // namespace kelvaron
