// A Direct3D 11 device for tests (needs Xvfb under Wine), textures made from
// bytes and read back to bytes.
#pragma once

#include <d3d11.h>

#include <cstdint>
#include <vector>

#include "media/gpu/ComPtr.h"

namespace kvtest {

struct TestDevice {
  kelvaron::ComPtr<ID3D11Device> device;
  kelvaron::ComPtr<ID3D11DeviceContext> context;
  HRESULT result = E_FAIL;
  TestDevice();
  explicit operator bool() const { return static_cast<bool>(device); }
};

// `pixels` holds rows of width x bytes_per_pixel bytes (or is empty).
kelvaron::ComPtr<ID3D11Texture2D> make_texture(ID3D11Device* device, uint32_t width, uint32_t height,
                                               DXGI_FORMAT format, UINT bind, const void* pixels,
                                               uint32_t bytes_per_pixel);
// The texture's rows, packed; empty on failure.
std::vector<uint8_t> read_texture(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* texture,
                                  uint32_t bytes_per_pixel);

uint16_t to_half(float value);

}  // namespace kvtest
