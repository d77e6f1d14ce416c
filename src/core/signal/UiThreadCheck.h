// The thread rule of the UI-thread-only methods, checked in test builds.
//
// assert_ui_thread() at the top of such a method logs an error line naming
// the method and both threads and aborts the process when the caller is not
// the UI thread: the thread that installed the UI dispatcher (post_to_ui's),
// or, before any dispatcher is installed, the first thread that was checked.
// A dispatcher installed later on another thread makes that one the UI
// thread, and the first one's calls fail from then on. In other builds it
// compiles to nothing.
#pragma once

#include <source_location>

namespace kelvaron {

#if defined(KELVARON_TEST_BUILD)
// Aborts unless the calling thread is the UI thread; `where` names the method.
void check_ui_thread(const char* where);
#endif

inline void assert_ui_thread([[maybe_unused]] std::source_location where = std::source_location::current()) {
#if defined(KELVARON_TEST_BUILD)
  check_ui_thread(where.function_name());
#endif
}

}  // namespace kelvaron
