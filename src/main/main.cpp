// Process entry: one executable that is, by its command line, the codec probe
// child, a setup command or the interactive program. The run modes are tried
// in a fixed order; the first that matches ends the process with its own exit
// code, and when none matches the interface runs.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/shell/ApplyUpdate.h"
#include "app/shell/InterfaceRun.h"
#include "app/shell/LaunchOptions.h"
#include "app/shell/LinkLaunch.h"
#include "app/shell/Service.h"
#include "app/shell/ServiceMain.h"
#include "core/base/DataDir.h"
#include "core/base/Log.h"
#include "host/print/RemotePrinter.h"
#include "host/vdd/VddPackage.h"
#include "media/caps/GpuCaps.h"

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

// Setup items, run by the elevated helper the program starts itself.
int run_setup(const std::vector<std::wstring>& args, size_t at) {
  const std::wstring item = at + 1 < args.size() ? args[at + 1] : std::wstring();
  const kelvaron::LaunchOptions options = kelvaron::parse_launch_options(args);
  if (!options.profile.empty()) kelvaron::set_profile_name(options.profile);
  kelvaron::log_base_name = options.profile.empty() ? std::wstring(L"Kelvaron") : L"Kelvaron-" + options.profile;
  kelvaron::install_crash_handlers();
  if (item == L"printer" || item == L"printer-off") return kelvaron::run_printer_setup_item(item);
  if (item == L"vdd" || item == L"vdd-off") return kelvaron::run_vdd_setup_item(item);
  LOG_WARN("setup: unknown item \"%ls\", nothing done", item.c_str());
  return 1;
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
  return kelvaron::run_interface(args, false, 0);
}
