// The window's engines reach their hosts through the relay fixture or on
// 127.0.0.1 only: LAN lookups ask the relay's hints alone and the window's
// host stays silent (discovery would broadcast on the machine's own
// network). A first contact on this machine is asked about as any other.
// The switches are read once per process, so they are set before any test.
#include <windows.h>

namespace {
[[maybe_unused]] const bool kHintsOnly = SetEnvironmentVariableW(L"KELVARON_DISCOVER_HINTS_ONLY", L"1");
[[maybe_unused]] const bool kLanSilent = SetEnvironmentVariableW(L"KELVARON_LAN_SILENT", L"1");
[[maybe_unused]] const bool kFirstConfirmLocal = SetEnvironmentVariableW(L"KELVARON_FIRST_CONFIRM_LOCAL", L"1");
}  // namespace
