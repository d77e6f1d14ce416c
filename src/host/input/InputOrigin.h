// The mark that the host's own synthetic input carries in dwExtraInfo, so that
// hooks and window procedures can tell it from the local user's input.
#pragma once

#include <windows.h>

namespace kelvaron {

constexpr ULONG_PTR kInputOriginMarker = 0x4B564C52;  // "KVLR"

}  // namespace kelvaron
