// What one launch of the interface asks for: the profile, whom to connect to,
// which page or command to open, whether the process is the service's agent.
// Parsed once by the entry from the argument list (a "kelvaron:" link that the
// shell passes included) and copied into the main window; written back as a
// command line when the program restarts itself.
//
// Pure functions apart from the full-path cleaning of send and dest, which
// reads the current folder; any thread.
#pragma once

#include <string>
#include <vector>

namespace kelvaron {

// Cleaned values keep at most this many characters.
constexpr size_t kMaxLaunchProfileChars = 32;
constexpr size_t kMaxLaunchConnectChars = 64;
constexpr size_t kMaxLaunchCodeChars = 32;
constexpr size_t kMaxLaunchWakeChars = 32;
constexpr size_t kMaxLaunchDevicesChars = 64;
constexpr size_t kMaxLaunchAppChars = 300;
constexpr size_t kMaxLaunchXferChars = 260;
constexpr size_t kMaxLaunchSessionChars = 64;
constexpr size_t kLaunchPathBufferChars = 1040;
constexpr int kMaxLaunchPage = 6;

struct LaunchOptions {
  std::wstring profile;      // --profile
  int port = 0;              // --port: listening port override; 0 when not given
  std::wstring connect;      // --connect, or a link's target
  std::wstring code;         // --code: password for `connect`; never with a link
  bool view_only = false;    // --view-only, or a link's mode=view
  bool files = false;        // --files, or a link's mode=files
  bool from_link = false;    // --from-link, or a link argument
  std::wstring wake;         // --wake: device to wake on the LAN, then exit
  std::wstring devices;      // --devices: a devices-page command
  std::wstring app;          // --app: an application command
  bool tray = false;         // --tray: start in the notification area
  bool no_elevate = false;   // --no-elevate
  bool from_service = false; // --from-service: the service's agent
  bool system_host = false;  // --system-host: kept only with from_service
  int page = -1;             // --page: main-window page 0..6; -1 for none
  std::wstring send;         // --send: local path of files to send (full path)
  std::wstring dest;         // --dest: destination for send and pull (full path)
  std::wstring pull;         // --pull: remote path to fetch, as given
  std::wstring xfer;         // --xfer: a transfer-window command
  std::wstring session;      // --session: a session command
  bool transfer = false;     // --transfer: open the transfer window
};

// args[0] is the program path and is skipped. Unknown arguments are ignored;
// a value switch as the last argument gets the empty value.
LaunchOptions parse_launch_options(const std::vector<std::wstring>& args);

// The options a restarted process needs, each value quoted so that
// CommandLineToArgvW reads it back unchanged: --profile, --port, --connect,
// --view-only, --files, --from-link, --tray, --page. The password is never
// written (a command line is readable by other processes); the restarted
// process asks for it again.
std::wstring launch_command_line(const LaunchOptions& options);

}  // namespace kelvaron
