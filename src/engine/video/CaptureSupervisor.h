// Keeps the desktop capture working while the host's desktop changes under
// it (lock screen, UAC prompt, mode change, lost duplication): follows the
// input desktop, restarts the capture there, polls for duplication recovery,
// falls back to GDI, and tells the controller through control kind 17 whether
// the picture is live (0), held by the secure desktop (1) or lost (2).
//
// Threads: the host's session worker thread; it works on the supervisor
// fields of the DxgiCapture it watches.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "media/capture/DxgiCapture.h"

namespace kelvaron {

class Link;

constexpr uint32_t kControlCaptureState = 17;
constexpr uint32_t kFailedGrabsBeforeLost = 8;
constexpr int64_t kCapturePollMs = 250;
constexpr int64_t kFollowDesktopMs = 250;
constexpr uint32_t kSecurePauseMs = 100;
constexpr uint32_t kFailedGrabPauseMs = 20;

class CaptureSupervisor {
 public:
  explicit CaptureSupervisor(DxgiCapture& capture);

  // After every grab that delivered nothing; returns the pause in ms.
  uint32_t on_grab_failed(Link* link, uint64_t now);
  // After every good grab.
  void on_grab_ok(Link* link);
  // From the session tick.
  void follow_input_desktop(uint64_t now);

  // Seams: the input desktop's name (false when it cannot be opened or named)
  // and the move of the calling thread onto it.
  std::function<bool(std::string*)> input_desktop_name;
  std::function<bool(std::string*)> move_to_input;

 private:
  void set_state(Link* link, int32_t state, bool secure);

  DxgiCapture& capture_;
};

}  // namespace kelvaron
