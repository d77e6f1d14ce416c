// The controller in this executable reaches its host through the relay
// fixture only: LAN discovery would broadcast on the machine's own network.
// The switch is read once per process, so it is set before any test runs.
#include <windows.h>

namespace {
[[maybe_unused]] const bool kNoLan = SetEnvironmentVariableW(L"KELVARON_NO_LAN", L"1");
}  // namespace
