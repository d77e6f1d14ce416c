// Process entry: one executable that is, by its command line, the codec probe
// child, a setup command or the interactive program. The run modes are tried
// in a fixed order; the first that matches ends the process with its own exit
// code, and when none matches the interface runs.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/run/InterfaceRun.h"
#include "app/shell/ApplyUpdate.h"
#include "app/shell/InstallCli.h"
#include "app/shell/LaunchOptions.h"
#include "app/shell/LinkLaunch.h"
#include "app/shell/Service.h"
#include "app/shell/ServiceMain.h"
#include "app/shell/SetupCli.h"
#include "core/base/DataDir.h"
#include "core/base/Log.h"
#include "media/caps/GpuCaps.h"
#include "media/select/ProbeChild.h"

namespace {

std::vector<std::wstring> command_line_arguments() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args;
  if (!argv) return args;
  args.assign(argv, argv + argc);
  LocalFree(argv);
  return args;
}

// Index of the first argument after the program path equal to `name`, or 0.
size_t find_switch(const std::vector<std::wstring>& args, const wchar_t* name) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == name) return i;
  }
  return 0;
}

// "--setup" with its item list (an empty list when none follows).
int run_setup(const std::vector<std::wstring>& args, size_t at) {
  const std::wstring items = at + 1 < args.size() ? args[at + 1] : std::wstring();
  const kelvaron::LaunchOptions options = kelvaron::parse_launch_options(args);
  if (!options.profile.empty()) kelvaron::set_profile_name(options.profile);
  kelvaron::log_base_name = options.profile.empty() ? std::wstring(L"Kelvaron") : L"Kelvaron-" + options.profile;
  kelvaron::install_crash_handlers();
  return kelvaron::run_setup_item(items, options);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::vector<std::wstring> args = command_line_arguments();
  // A link launch runs no mode: switches after a quote inside the link are
  // the link's text, not the user's.
  std::vector<std::wstring> kept;
  size_t ignored = 0;
  if (kelvaron::link_launch_arguments(args, &kept, &ignored)) return kelvaron::run_interface(kept, true, ignored);

  if (const size_t at = find_switch(args, L"--probe-caps"); at != 0 && at + 1 < args.size()) {
    return kelvaron::run_probe_child(args[at + 1]);  // the codec probe child
  }
  if (find_switch(args, L"--run-service") != 0) {
    kelvaron::log_base_name = L"Kelvaron-service";
    kelvaron::install_crash_handlers();
    return kelvaron::run_service_dispatcher();
  }
  if (find_switch(args, L"--install-service") != 0) {
    return kelvaron::install_service(find_switch(args, L"--system-host") != 0) ? 0 : 1;
  }
  if (find_switch(args, L"--uninstall-service") != 0) return kelvaron::uninstall_service() ? 0 : 1;
  if (const int code = kelvaron::apply_update(args); code >= 0) return code;
  if (const size_t at = find_switch(args, L"--apply-service-update"); at != 0) {
    if (at + 1 == args.size()) return 1;
    kelvaron::log_base_name = L"Kelvaron-service-update";
    kelvaron::install_crash_handlers();
    if (const int code = kelvaron::apply_service_update(args[at + 1]); code >= 0) return code;
  }
  if (const size_t at = find_switch(args, L"--setup"); at != 0) return run_setup(args, at);
  if (const int code = kelvaron::install_cli_main(args); code >= 0) return code;
  return kelvaron::run_interface(args, false, 0);
}
