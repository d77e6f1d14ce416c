// Helpers of the pane extras tests: messages from the in-process host that
// the test waits for until the pane has taken them.
#pragma once

#include <cstdint>
#include <vector>

#include "app/pane/PaneSession.h"
#include "core/link/Packet.h"
#include "core/signal/Signal.h"
#include "support/UiLoop.h"

namespace extrastest {

// Sends `message` and pumps until `heard` fired once and the UI is idle.
template <typename... Args>
bool deliver(panetest::LiveSession& s, kelvaron::Signal<Args...>& heard, kelvaron::Packet message) {
  size_t count = 0;
  const kelvaron::Connection c = heard.connect([&](const Args&...) { ++count; });
  return s.host.send(std::move(message)) && kvtest::pump_ui_until([&] { return count > 0; }) && kvtest::drain_ui();
}

// The host's display list (shown: an id, or kAllDisplaysShown as unsigned).
inline bool send_list(panetest::LiveSession& s, const std::vector<kelvaron::DisplayEntry>& list, uint32_t shown) {
  return deliver(s, s.engine.displays, kelvaron::make_host_state(list, shown));
}

// A control answer from the host, with the pane's notes cleared before it.
inline bool answer(panetest::LiveSession& s, kelvaron::Signal<uint32_t>& heard, kelvaron::ControlKind kind,
                   uint32_t value) {
  s.rig->pane->resetBanners();
  return deliver(s, heard, kelvaron::make_control(kind, value));
}

}  // namespace extrastest
