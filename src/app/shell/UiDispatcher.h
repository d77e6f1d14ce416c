// The UI dispatcher: a message-only window on the UI thread that runs the
// tasks other threads hand over through post_to_ui.
//
// Posting appends a task to one first-in-first-out queue; the post that finds
// the queue empty wakes the window with one kUiWakeMessage, and the window
// procedure then takes the whole queue and runs it. So the message queue holds
// at most one wake-up at a time, and a burst of posts costs one message.
//
// ui_dispatcher_start and ui_dispatcher_shutdown run on the UI thread;
// ui_dispatcher_post on any thread. The queue and the window handle are
// guarded by one lock, never held while a task runs.
#pragma once

#include <windows.h>

#include "engine/signal/UiThread.h"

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

}  // namespace kelvaron
