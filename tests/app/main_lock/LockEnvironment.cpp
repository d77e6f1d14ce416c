// The idle lock's time is read once per process: one second here, so that a
// test with an idle lock sees it within seconds. Every other test's record
// has no idle lock, on which the switch has no effect.
#include <windows.h>

namespace {
[[maybe_unused]] const bool kIdleSeconds = SetEnvironmentVariableW(L"KELVARON_LOCK_IDLE_S", L"1");
}  // namespace
