// The outcome of a session engine's latest start, a record the engine keeps
// and the interface reads through its accessors once state_changed has
// delivered 0: a start has finished when `ends` has caught up with `starts`;
// until then its end code and texts are not final.
//
// Threads: the atomics are written by the engine thread and read anywhere;
// the plain fields below them belong to the engine thread while it runs and
// are read by the UI thread after the end was delivered; `starts` and `ends`
// are counted on the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/session/ConnectPass.h"
#include "core/signal/Signal.h"

namespace kelvaron {

struct SessionEndState {
  std::atomic<int> handshake_failure{0};  // the link's result of the last failed handshake
  std::atomic<int> end_code{0};           // 0 while the start runs
  std::atomic<int> reconnect_attempt{0};  // the reconnect under way, 0 when none

  bool session_over = false;   // the host's EndSession or a local refusal ended it
  uint32_t host_end_reason = 0;
  int local_end_code = 0;      // end code of a local refusal, 0 when the host ended it
  std::wstring local_end_text;
  int failure_code = 20;       // end code of the last failed connect attempt
  ConnectPass connect_pass;

  uint32_t starts = 0;
  uint32_t ends = 0;
  Connection idle_watch;

  // Counts each delivery of `idle_value` on the signal as one end, never
  // more than there were starts. UI thread.
  void watch_idles(Signal<int>& state_changed, int idle_value);
};

}  // namespace kelvaron
