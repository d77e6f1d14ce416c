#include "media/present/SoftwareAdapter.h"

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <iterator>

#include "core/base/Text.h"

namespace kelvaron {
namespace {

// The basic render driver Windows gives a machine (or a remote session)
// without a graphics driver.
constexpr UINT kMicrosoftVendor = 0x1414;
constexpr UINT kBasicRenderDevice = 0x8c;

// Names the CPU rasterisers give their devices, lower case.
constexpr const wchar_t* kCpuRasterisers[] = {L"llvmpipe", L"lavapipe", L"softpipe", L"swiftshader",
                                              L"basic render"};

}  // namespace

bool renders_on_cpu(const DXGI_ADAPTER_DESC1& desc) {
  if ((desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0) return true;
  if (desc.VendorId == kMicrosoftVendor && desc.DeviceId == kBasicRenderDevice) return true;
  std::wstring name;
  for (size_t i = 0; i < std::size(desc.Description) && desc.Description[i] != 0; ++i)
    name.push_back(static_cast<wchar_t>(std::towlower(desc.Description[i])));
  for (const wchar_t* rasteriser : kCpuRasterisers)
    if (name.find(rasteriser) != std::wstring::npos) return true;
  return false;
}

std::string adapter_text(const DXGI_ADAPTER_DESC1& desc) {
  std::wstring name(desc.Description, wcsnlen(desc.Description, std::size(desc.Description)));
  char ids[64];
  std::snprintf(ids, sizeof ids, " %04x:%04x flags 0x%x", desc.VendorId, desc.DeviceId, desc.Flags);
  return "\"" + wide_to_utf8(name) + "\"" + ids;
}

}  // namespace kelvaron
