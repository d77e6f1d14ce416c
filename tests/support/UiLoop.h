// Running the UI dispatcher and a message loop inside a test process.
//
// The thread that calls use_ui_dispatcher becomes the UI thread (the test's
// main thread, where GoogleTest runs every test); the other helpers are called
// on that thread. Timeouts here are safety nets against a hang, never the
// thing a test checks.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kvtest {

class LogCapture;

// Starts the UI dispatcher on the calling thread the first time; later calls
// do nothing.
void use_ui_dispatcher();

// Runs the calling thread's message loop until `done` holds; false when it
// still does not hold after `timeout_ms`.
bool pump_ui_until(const std::function<bool()>& done, DWORD timeout_ms = 30000);

// Runs the message loop until `log` holds `line` at least `times` times: for
// the lines this thread writes from its timers and posted tasks, which a wait
// that only sleeps never lets run.
bool pump_ui_until_logged(const LogCapture& log, const std::string& line, size_t times = 1,
                          DWORD timeout_ms = 30000);

// Posts a marker task and pumps until it has run, so every task posted before
// this call (from any thread) has run too.
bool drain_ui(DWORD timeout_ms = 30000);

// How many dispatcher wake-up messages pump_ui_until has dispatched so far.
uint64_t ui_wake_messages();

// From inside a task running on the UI thread: waits until a dispatcher
// wake-up message is queued for this thread, which happens once another thread
// posts the first task after the running batch was taken.
bool wait_for_ui_wake(DWORD timeout_ms = 30000);

// The cursor `window` sets for its client area with the pointer at `screen`.
// The pointer is shared by every program on the display: when it is found
// elsewhere after the window chose, it is put back and the window asked again
// (a few times at most), so the answer belongs to `screen`.
HCURSOR cursor_chosen_at(HWND window, POINT screen);
}  // namespace kvtest
