// Process entry.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "core/base/DataDir.h"
#include "core/base/Log.h"
#include "host/print/RemotePrinter.h"
#include "media/caps/GpuCaps.h"

namespace {

// The value after `name` on the command line, or empty.
std::wstring switch_value(int argc, wchar_t** argv, const wchar_t* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring(argv[i]) == name) return argv[i + 1];
  }
  return {};
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  // The codec probe child: measures, writes its answer file and ends.
  const std::wstring probe_answer = argv ? switch_value(argc, argv, L"--probe-caps") : std::wstring();
  if (!probe_answer.empty()) {
    LocalFree(argv);
    return kelvaron::run_probe_child(probe_answer);
  }
  kelvaron::log_base_name = L"Kelvaron";
  kelvaron::install_crash_handlers();
  const std::wstring profile = argv ? switch_value(argc, argv, L"--profile") : std::wstring();
  const std::wstring setup = argv ? switch_value(argc, argv, L"--setup") : std::wstring();
  if (argv) LocalFree(argv);
  kelvaron::set_profile_name(profile);
  // Setup items, run by the elevated helper the program starts itself.
  if (setup == L"printer" || setup == L"printer-off") return kelvaron::run_printer_setup_item(setup);
  LOG_INFO("Kelvaron starting, pid %lu", GetCurrentProcessId());
  return 0;
}
