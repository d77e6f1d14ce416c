/*
 * Tries a trusted sender's text as a snapshot command first, then passes anything not taken to the
 * published window, refusing while that has no hwnd.
 */
#include "app/run/EntryPipe.h"

#include "app/shell/AppSnapshot.h"
#include "app/main/MainWindow.h"

namespace kelvaron {
namespace {
MainWindow* g_window = nullptr;
}  // namespace

void publish_main_window(MainWindow* window) { g_window = window; }

bool entry_pipe_command(const std::string& text, bool trusted) {
  if (trusted && run_app_snapshot(text)) return true;
  if (!g_window || !g_window->hwnd) return false;
  return g_window->onPipeCommand(text, trusted);
}

}  // namespace kelvaron
