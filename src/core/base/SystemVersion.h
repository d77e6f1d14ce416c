// The running system's version as ntdll's RtlGetVersion reports it (looked
// up at run time: GetVersionEx lies to programs without a manifest), and the
// product name those numbers stand for.
#pragma once

#include <cstdint>

namespace kelvaron {

struct SystemVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

// False when the call is missing or fails.
bool read_system_version(SystemVersion* out);

// "Windows 11" above major 10 and from build 22000 of 10, "Windows 10" below
// that build, "Windows" for any other major.
const wchar_t* windows_product_name(uint32_t major, uint32_t build);

}  // namespace kelvaron
