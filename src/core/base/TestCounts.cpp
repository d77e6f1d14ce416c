/*
 * Reads an environment override for a work count in test builds; elsewhere the result is `real`.
 */
#include "core/base/TestCounts.h"

#include <string>

#include "core/base/Text.h"

namespace kelvaron {

uint32_t count_for_tests(const char* name, uint32_t real, uint32_t least) {
#if defined(KELVARON_TEST_BUILD)
  const std::string text = get_env(name);
  uint32_t count = 0;
  for (const char c : text) {
    // Checked before each digit, so a long number stops early instead of growing on.
    if (c < '0' || c > '9' || count > real) return real;
    count = count * 10 + static_cast<uint32_t>(c - '0');
  }
  if (count >= least && count < real) return count;
#else
  (void)name;
  (void)least;
#endif
  return real;
}

}  // namespace kelvaron
