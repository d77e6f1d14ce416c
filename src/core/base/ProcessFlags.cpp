#include "core/base/ProcessFlags.h"

namespace kelvaron {

std::atomic<bool> is_system_agent{false};

}  // namespace kelvaron
