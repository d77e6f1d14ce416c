// What the process entry does with a command that arrives on the
// single-instance pipe: a trusted sender's snapshot command at any time, and
// otherwise whatever the main window makes of it while the window is open.
//
// UI thread only.
#pragma once

#include <string>

namespace kelvaron {

class MainWindow;

// The main window that takes pipe commands; null before it opened and after
// its message loop ended.
void publish_main_window(MainWindow* window);

// The callable the entry serves the pipe with: true when the command was taken.
bool entry_pipe_command(const std::string& text, bool trusted);

}  // namespace kelvaron
