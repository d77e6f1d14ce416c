// Facts about how this process was started, set once by the process entry
// before any engine or thread runs, and read anywhere after.
#pragma once

#include <atomic>

namespace kelvaron {

// Started by the service with both --from-service and --system-host: the
// process runs under the system account inside the console session.
extern std::atomic<bool> is_system_agent;

// Windows is ending the user's session (the main window saw a query-end or
// end-session message): engines detach their threads instead of joining them
// and the process leaves right after its message loop.
extern std::atomic<bool> session_ending;

}  // namespace kelvaron
