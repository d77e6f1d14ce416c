// The program's icon (icon group 101 of the executable) as an icon handle at
// a pixel size, for window classes, windows and the tray.
//
// UI thread only.
#pragma once

#include <windows.h>

namespace kelvaron {

constexpr int kProgramIconResource = 101;

// Each size is loaded once and kept for the life of the process; callers
// must not destroy the handle. Null when the load failed; the next call for
// that size tries again.
HICON load_app_icon(int pixels);

}  // namespace kelvaron
