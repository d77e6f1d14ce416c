// Read once per process, set before any test: the windows of these tests never
// answer or sweep on the machine's own network (showing the devices page
// starts a LAN scan).
#include <windows.h>

namespace {
[[maybe_unused]] const bool kLanSilent = SetEnvironmentVariableW(L"KELVARON_LAN_SILENT", L"1");
}  // namespace
