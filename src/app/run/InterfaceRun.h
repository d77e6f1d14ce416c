// The interactive program: what the process entry runs when no other run mode
// matched. Prepares the process, makes sure only one instance of the profile
// runs (a second launch hands its request over and ends), asks for the legal
// consent once, serves the command pipe, registers the link protocol, opens
// the main window and runs the message loop, then shuts down in a fixed order.
//
// Runs on the process's first thread, which becomes the UI thread.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kelvaron {

constexpr DWORD kWaitPredecessorMs = 20000;
constexpr DWORD kUnopenablePredecessorSleepMs = 2000;

// Exit codes of the interface run.
constexpr int kExitOk = 0;
constexpr int kExitStartFailed = 1;  // no UI dispatcher, no network, no main window
constexpr int kExitPipeUnavailable = 2;
constexpr int kExitWakeNoAddress = 3;
constexpr int kExitWakeFailed = 4;

// `args` is the whole argument list (args[0] the program path); for a link
// launch, the arguments kept and how many others were ignored.
int run_interface(const std::vector<std::wstring>& args, bool link_launch, size_t ignored);

// The process id after the first "--wait-pid" when it is followed by a
// base-10 number other than 0 that fits a process id; 0 otherwise.
DWORD wait_pid_argument(const std::vector<std::wstring>& args);

}  // namespace kelvaron
