// The second launch of a running profile: its launch options as one pipe
// command, and the decision whether it ends (handing the command over, or
// telling the user that the program already runs) or starts after all.
//
// Runs on the process's first thread before any window exists.
#pragma once

#include <string>

#include "app/kit/Dialog.h"
#include "app/shell/LaunchOptions.h"

namespace kelvaron {

class SingleInstance;

// The tab-separated command a running instance gets for these options:
// "connect\t<code>\t<password>\t<mode>", "devices\t...", "app\t...",
// "send\t<path>\t<dest>", "pull\t<path>\t<dest>", "xfer\t...", "xfer\topen",
// "session\t..." or "raise", the first that applies.
std::string pipe_command_for(const LaunchOptions& options);

// "澄隼已在运行": the running instance cannot be reached.
DialogSpec already_running_dialog_spec();

// The exit code of this launch (0 or more), or -1 when it goes on as the first
// instance (the record then holds the mutex, or none could be made).
int hand_over_launch(SingleInstance& record, const LaunchOptions& options);

}  // namespace kelvaron
