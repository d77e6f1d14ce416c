// Which palette the interface uses: the user's appearance choice (the
// preference "appearance/mode"), following the Windows app mode for "system".
// UI thread (and the entry before any window exists).
#pragma once

namespace kelvaron {

constexpr int kAppearanceSystem = 0;
constexpr int kAppearanceLight = 1;
constexpr int kAppearanceDark = 2;

// "system", "light" or anything else (dark; also when missing).
int appearance_mode();

// Whether the light palette applies: always for light, never for dark; for
// system, unless the Windows setting says apps use the dark mode.
bool system_uses_light_theme(int mode);

}  // namespace kelvaron
