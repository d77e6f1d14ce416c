/*
 * Reads the Windows version and turns version numbers into a product name.
 */
#include "core/base/SystemVersion.h"

#include <windows.h>

namespace kelvaron {

namespace {

constexpr uint32_t kWindows11FirstBuild = 22000;

}  // namespace

bool read_system_version(SystemVersion* out) {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // ntdll is loaded in every Windows process, so its handle needs no load or release.
  // RtlGetVersion reports the real version regardless of the program's manifest.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                               reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                         : nullptr;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!get || get(&info) != 0) return false;
  *out = {info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
  return true;
}

const wchar_t* windows_product_name(uint32_t major, uint32_t build) {
  // Windows 11 still reports major version 10, so the build decides: 19045 is Windows 10, 22631 is
  // Windows 11.
  if (major > 10 || (major == 10 && build >= kWindows11FirstBuild)) return L"Windows 11";
  return major == 10 ? L"Windows 10" : L"Windows";
}

}  // namespace kelvaron
