#include "core/base/TestCounts.h"

#include <cstdlib>
#include <string>

#include "core/base/Text.h"

namespace kelvaron {

uint32_t count_for_tests(const char* name, uint32_t real, uint32_t least) {
#if defined(KELVARON_TEST_BUILD)
  const std::string text = get_env(name);
  char* end = nullptr;
  const unsigned long long count = std::strtoull(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0' && count >= least && count < real) return static_cast<uint32_t>(count);
#else
  (void)name;
  (void)least;
#endif
  return real;
}

}  // namespace kelvaron
