// Whether injected input can reach the window under the pointer: Windows
// drops input that a process sends to a window of a process with a higher
// integrity level (an elevated program, a UAC prompt).
//
// Stateless; any thread.
#pragma once

#include <windows.h>

namespace kelvaron {

// The window under the pointer belongs to another process whose integrity
// level is higher than this process's, or one that refuses to be asked.
bool pointer_target_above_us();

// The rule on known levels: `target_level` 0 means the process could not be
// opened (access denied).
bool target_above(DWORD own_level, DWORD target_level, bool target_is_us);

}  // namespace kelvaron
