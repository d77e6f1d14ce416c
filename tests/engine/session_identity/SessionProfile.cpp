// This executable checks first contacts with hosts on this machine, which
// the engine otherwise trusts without asking: the switch is read once per
// process, so it is set before any test runs.
#include <windows.h>

#include "support/SessionTestSupport.h"

namespace {
[[maybe_unused]] const bool kFirstConfirmLocal = SetEnvironmentVariableW(L"KELVARON_FIRST_CONFIRM_LOCAL", L"1");
[[maybe_unused]] ::testing::Environment* const kProfile =
    ::testing::AddGlobalTestEnvironment(kvtest::one_profile_per_executable());
}  // namespace
