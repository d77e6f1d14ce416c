/*
 * Runs the message loop of the UI thread while a test waits, so posted tasks, timers and input get
 * their turn. The condition, log line and drain waits go through pump_ui_until, which also adds to
 * g_wakes; wait_for_ui_wake stands apart and leaves the wake-up message queued. use_ui_dispatcher
 * comes first, because it starts the dispatcher whose tasks the others wait for.
 */
#include "support/UiLoop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/shell/UiDispatcher.h"
#include "core/signal/UiThread.h"
#include "support/LogCapture.h"

namespace kvtest {
namespace {
// No lock or atomic: the helpers that write and read it are called on the UI thread.
uint64_t g_wakes = 0;
constexpr ULONGLONG kPollSliceMs = 20;
}

void use_ui_dispatcher() {
  // The static's initialiser runs once, so later calls just test the stored result.
  static const bool started = kelvaron::ui_dispatcher_start();
  if (!started) {
    fprintf(stderr, "the UI dispatcher window could not be created\n");
    abort();
  }
}

bool pump_ui_until(const std::function<bool()>& done, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    if (done()) return true;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == kelvaron::kUiWakeMessage) ++g_wakes;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      // Checked after each message, so pumping stops at the one that made `done` hold and later
      // ones stay queued.
      if (done()) return true;
      if (GetTickCount64() >= deadline) return false;
    }
    // PeekMessage runs sent messages and hook calls (a low-level hook's key)
    // without returning them, and `done` may read what another process does:
    // neither wakes the wait below, so it waits in short slices.
    const ULONGLONG now = GetTickCount64();
    // One last look, since sent messages run by the final PeekMessage may have made it hold.
    if (now >= deadline) return done();
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kPollSliceMs)),
                                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

bool pump_ui_until_logged(const LogCapture& log, const std::string& line, size_t times, DWORD timeout_ms) {
  return pump_ui_until([&] { return log.count(line) >= times; }, timeout_ms);
}

bool drain_ui(DWORD timeout_ms) {
  // Shared ownership keeps the flag alive if the pump times out and the task runs after this
  // function has returned.
  auto reached = std::make_shared<bool>(false);
  kelvaron::post_to_ui([reached] { *reached = true; });
  return pump_ui_until([&] { return *reached; }, timeout_ms);
}

uint64_t ui_wake_messages() { return g_wakes; }

bool wait_for_ui_wake(DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  MSG msg;
  // PM_NOREMOVE leaves the wake-up for the loop that will run the new batch.
  while (!PeekMessageW(&msg, nullptr, kelvaron::kUiWakeMessage, kelvaron::kUiWakeMessage, PM_NOREMOVE)) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(1);
  }
  return true;
}

HCURSOR cursor_chosen_at(HWND window, POINT screen) {
  HCURSOR chosen = nullptr;
  for (int attempt = 0; attempt < 10; ++attempt) {
    SetCursorPos(screen.x, screen.y);
    POINT before{};
    GetCursorPos(&before);
    SendMessageW(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    chosen = GetCursor();
    POINT after{};
    GetCursorPos(&after);
    // Both readings must match, or the pointer may have moved while the window was choosing.
    if (before.x == screen.x && before.y == screen.y && after.x == screen.x && after.y == screen.y) return chosen;
    Sleep(20);
  }
  return chosen;
}
}  // namespace kvtest
