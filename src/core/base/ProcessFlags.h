// Facts about how this process was started, set once by the process entry
// before any engine or thread runs, and read anywhere after.
#pragma once

#include <atomic>

namespace kelvaron {

// Started by the service with both --from-service and --system-host: the
// process runs under the system account inside the console session.
extern std::atomic<bool> is_system_agent;

// The application is quitting (set by the main window): threads that would be
// joined at a stop are detached instead.
extern std::atomic<bool> app_quitting;

// Windows is ending the user's session (query-end-session or end-session):
// threads that would be joined at a stop are detached instead.
extern std::atomic<bool> session_ending;

}  // namespace kelvaron
