// Tells, for one window message, whether it belongs to input that the host
// engine synthesised for the remote controller. The engine tags every event
// it injects with kInputMarker; the characters Windows derives from a tagged
// key press, and the release of a tagged left-button press, carry no tag of
// their own, so each window keeps the origin of its last key press and its
// last left-button press.
//
// UI thread only; every window keeps its own state.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>

namespace kelvaron {

// Byte 0: the last left-button press or double click in the window was the
// controller's. Byte 1: the last key press (key-down or system key-down) was.
using ControllerInputState = std::array<uint8_t, 2>;

// Call from the window's message handler while `message` is the message being
// processed (its extra information is read with GetMessageExtraInfo).
bool is_controller_input(ControllerInputState& state, UINT message);

}  // namespace kelvaron
