// Following the input desktop: Windows moves input between the user's desktop,
// the sign-in screen and the secure desktop of a UAC prompt, and screen capture
// and input injection only work on the desktop that receives input.
//
// Each thread that moves keeps the desktop it moved to in a thread-local slot;
// the next move closes it, and the thread's exit puts the thread back on the
// desktop it started on and closes it. A thread that owns windows or hooks
// cannot change its desktop, so capture and injection run on threads without.
#pragma once

#include <windows.h>

#include <string>

namespace kelvaron {

// The desktop's name; empty for no handle or on failure.
std::string desktop_name(HDESK desktop);

// Moves the calling thread to the desktop that receives input, unless it is on
// a desktop of that name already. `name` (optional) gets the input desktop's
// name, or is cleared when it cannot be opened.
bool move_to_input_desktop(std::string* name = nullptr);

// The same with the opening of the input desktop given by the caller (an owned
// handle or null).
using InputDesktopOpener = HDESK (*)();
bool move_to_input_desktop(std::string* name, InputDesktopOpener open_input_desktop);

// Diagnostic: moves the calling thread to the private desktop
// "KelvaronSelfTest", so that it starts off the input desktop.
void move_to_test_desktop();

}  // namespace kelvaron
