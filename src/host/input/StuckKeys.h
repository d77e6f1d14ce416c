// Letting go of every key that Windows still reports as held, so that no
// modifier stays down after injected input stops or a local key was swallowed.
// Any thread.
#pragma once

namespace kelvaron {

// The virtual keys whose key-up needs KEYEVENTF_EXTENDEDKEY.
bool is_extended_key(unsigned vk);

// One key-up (with the input-origin marker) for every key 1..255 that
// GetAsyncKeyState reports down, except Caps Lock, Num Lock and Scroll Lock;
// at most 64, in one SendInput call. Returns how many were sent.
unsigned release_stuck_keys();

}  // namespace kelvaron
