// "--setup" and its comma-separated items: the fixed access password (from
// KELVARON_SETUP_PASSWORD, removed from the environment once read), start
// with Windows, the virtual display driver and the remote printer. Per-account
// items run only under the account signed in to the desktop; machine-wide
// items need administrator rights. Nothing is shown; every outcome is a log
// line and an exit code.
//
// Single-threaded, in a process of its own.
#pragma once

#include <string>

#include "app/shell/LaunchOptions.h"

namespace kelvaron {

constexpr char kSetupPasswordVariable[] = "KELVARON_SETUP_PASSWORD";
constexpr size_t kSetupPasswordMaxChars = 32;
constexpr size_t kSetupPasswordMinChars = 8;
constexpr size_t kSetupPasswordAnyMixChars = 12;

// Exit codes of --setup.
constexpr int kSetupDone = 0;
constexpr int kSetupUnknownItem = 1;
constexpr int kSetupProfileRunning = 2;
constexpr int kSetupNoPassword = 3;
constexpr int kSetupPasswordRejected = 4;
constexpr int kSetupNotSaved = 5;
constexpr int kSetupAutostartFailed = 6;
constexpr int kSetupOtherAccount = 7;
constexpr int kSetupNeedsAdmin = 8;
constexpr int kSetupDriverFailed = 9;
constexpr int kSetupPrinterFailed = 10;

int run_setup_item(const std::wstring& list, const LaunchOptions& options);

// One of 0, 2, 3, 4 or 5 above.
int set_access_password(const std::wstring& profile);

}  // namespace kelvaron
