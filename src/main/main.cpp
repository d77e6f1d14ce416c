// Process entry.
#include <windows.h>

#include "core/base/Log.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  kelvaron::log_base_name = L"Kelvaron";
  kelvaron::install_crash_handlers();
  LOG_INFO("Kelvaron starting, pid %lu", GetCurrentProcessId());
  return 0;
}
