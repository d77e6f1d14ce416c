/*
 * Registers one_profile_per_executable() as a gtest environment during static initialisation.
 */
#include "support/SessionTestSupport.h"

namespace {
[[maybe_unused]] ::testing::Environment* const kProfile =
    ::testing::AddGlobalTestEnvironment(kvtest::one_profile_per_executable());
}  // namespace
