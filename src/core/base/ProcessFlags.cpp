/*
 * Defines the process-wide flags; each stays false until something sets it.
 */
#include "core/base/ProcessFlags.h"

namespace kelvaron {

std::atomic<bool> is_system_agent{false};
std::atomic<bool> app_quitting{false};
std::atomic<bool> session_ending{false};

}  // namespace kelvaron
