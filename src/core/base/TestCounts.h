// Work counts a test build may lower for its runs through the environment.
#pragma once

#include <cstdint>

namespace kelvaron {

// `real`; in a test build, the count the variable `name` holds instead when
// it is a plain decimal number from `least` up to (not including) `real`.
uint32_t count_for_tests(const char* name, uint32_t real, uint32_t least);

}  // namespace kelvaron
