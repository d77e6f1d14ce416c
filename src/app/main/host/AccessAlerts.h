// The sound that announces an access request, behind a seam: Wine's
// MessageBeep returns TRUE with nothing to hear.
#pragma once

#include <windows.h>

#include <functional>

namespace kelvaron {

void access_beep(UINT type);

#if defined(KELVARON_TEST_BUILD)
// Records the beeps instead of sounding them; empty restores MessageBeep.
void set_access_beep_for_tests(std::function<void(UINT type)> beep);
#endif

}  // namespace kelvaron
