// The description of a plain 2-D texture, the shape nearly every texture of
// the media code has: one mip level, one array slice, no multisampling.
#pragma once

#include <d3d11.h>

#include <cstdint>

namespace kelvaron {

inline D3D11_TEXTURE2D_DESC texture_desc(uint32_t width, uint32_t height, DXGI_FORMAT format, UINT bind_flags,
                                         D3D11_USAGE usage = D3D11_USAGE_DEFAULT, UINT cpu_access = 0) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Usage = usage;
  desc.BindFlags = bind_flags;
  desc.CPUAccessFlags = cpu_access;
  return desc;
}

}  // namespace kelvaron
