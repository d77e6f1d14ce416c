// Questions about the running program and its rights that the rest of the
// program asks before it acts. Stateless; any thread.
#pragma once

#include <string>

namespace kelvaron {

// The running program file's full path; empty on failure.
std::wstring module_path();

}  // namespace kelvaron
