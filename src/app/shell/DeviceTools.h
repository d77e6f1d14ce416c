// Desktop helpers of the device list: waking a remembered device on the LAN
// (also the command line's --wake) and a desktop shortcut that connects to a
// device.
//
// UI thread (the command-line wake runs on the process's first thread before
// any window exists); create_device_shortcut needs COM on the calling thread.
#pragma once

#include <string>

namespace kelvaron {

class DevicePrefs;

// Results of wake_device.
constexpr int kWakeSent = 0;
constexpr int kWakeNoAddress = 1;  // no adapter address on record
constexpr int kWakeNothingSent = 2;

// Sends magic packets to the adapter addresses recorded as the device
// preference "mac" of `code`.
int wake_device(const std::string& code);
int wake_device(const std::string& code, DevicePrefs& prefs);

// A shortcut on the desktop (or in KELVARON_SHORTCUT_DIR) that starts this
// program connecting to `code`, named after `label` or, without one, the
// code's display form; an existing one of that name is replaced. The path, or
// empty text when none was written or the process is the system-host agent.
std::wstring create_device_shortcut(const std::string& code, const std::wstring& label, const std::wstring& profile);

}  // namespace kelvaron
