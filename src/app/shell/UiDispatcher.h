// The UI dispatcher: a message-only window on the UI thread that runs the
// tasks other threads hand over through post_to_ui.
//
// Posting appends a task to one first-in-first-out queue and, unless a
// wake-up is already on its way, wakes the window with one kUiWakeMessage. The
// window procedure runs the tasks that were queued when it woke, taking them
// from the shared queue one at a time as they run; tasks posted meanwhile wake
// it again and run after them. So a burst of posts costs one message, and a
// task that opens a nested message loop (a modal dialog) sees the rest of the
// queue continue there in the same order. A wake-up whose PostMessageW failed
// is not counted as on its way: the next post (or the end of the running
// batch) sends one again, so a failed post never stalls the queue.
//
// ui_dispatcher_start and ui_dispatcher_shutdown run on the UI thread;
// ui_dispatcher_post on any thread. The queue, the wake-up flag and the window
// handle are guarded by one lock, never held while a task runs.
#pragma once

#include <windows.h>

#include "core/signal/UiThread.h"

namespace kelvaron {

constexpr UINT kUiWakeMessage = WM_APP + 1;
constexpr wchar_t kUiDispatcherClass[] = L"KelvaronUiDispatcher";

// Creates the window and installs ui_dispatcher_post as the dispatcher of
// post_to_ui, recording the calling thread as the UI thread. Returns false,
// installing nothing, when the window cannot be created. Called once at
// start-up, before any other window or engine exists.
bool ui_dispatcher_start();

// The dispatcher installed into post_to_ui. Drops the task when the window
// does not exist (not started, or shut down).
void ui_dispatcher_post(UiTask task);

LRESULT CALLBACK ui_dispatcher_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The entry's last step: takes the window and every queued task, destroys the
// window and then the tasks without running them. Later posts are dropped.
void ui_dispatcher_shutdown();

#if defined(KELVARON_TEST_BUILD)
// Replaces PostMessageW for the wake-ups (nullptr restores it), so a test can
// make a post fail.
using UiPostMessageFn = BOOL(WINAPI*)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void set_ui_post_message_for_tests(UiPostMessageFn fn);
#endif

}  // namespace kelvaron
