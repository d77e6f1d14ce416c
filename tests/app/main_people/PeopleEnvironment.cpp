// Switches read once per process, set before any test: the window's host
// stays silent on the LAN and its engines look nowhere but where they are
// told, accesses make no sound, the computer is never locked, the programs
// are signed in, and invitations carry a fixed one-time code.
#include <windows.h>

namespace {
[[maybe_unused]] const bool kHintsOnly = SetEnvironmentVariableW(L"KELVARON_DISCOVER_HINTS_ONLY", L"1");
[[maybe_unused]] const bool kLanSilent = SetEnvironmentVariableW(L"KELVARON_LAN_SILENT", L"1");
[[maybe_unused]] const bool kNoSound = SetEnvironmentVariableW(L"KELVARON_NO_SOUND", L"1");
[[maybe_unused]] const bool kNoLock = SetEnvironmentVariableW(L"KELVARON_NO_LOCK", L"1");
[[maybe_unused]] const bool kSignedIn = SetEnvironmentVariableW(L"KELVARON_TEST_ACCOUNT_TOKEN", L"test-token");
[[maybe_unused]] const bool kSecretSet = SetEnvironmentVariableW(L"KELVARON_REVERSE_SECRET", L"ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}  // namespace
