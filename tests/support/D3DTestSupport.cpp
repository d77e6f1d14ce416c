/*
 * Opens a hardware Direct3D 11 device, makes textures from packed bytes and copies them back to
 * packed bytes through a staging texture. Failures come back as empty pointers or vectors, so a
 * caller has to check before use. A small converter produces half-float texels.
 */
#include "support/D3DTestSupport.h"
#include "media/gpu/TextureDesc.h"

#include <cstring>

namespace kvtest {

TestDevice::TestDevice() {
  result = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                             D3D11_SDK_VERSION, device.put(), nullptr, context.put());
  // Emptying both pointers makes the bool operator false, while result keeps the error code.
  if (FAILED(result)) {
    device.reset();
    context.reset();
  }
}

kelvaron::ComPtr<ID3D11Texture2D> make_texture(ID3D11Device* device, uint32_t width, uint32_t height,
                                               DXGI_FORMAT format, UINT bind, const void* pixels,
                                               uint32_t bytes_per_pixel) {
  const D3D11_TEXTURE2D_DESC desc = kelvaron::texture_desc(width, height, format, bind);
  D3D11_SUBRESOURCE_DATA data{pixels, width * bytes_per_pixel, 0};
  kelvaron::ComPtr<ID3D11Texture2D> texture;
  if (FAILED(device->CreateTexture2D(&desc, pixels ? &data : nullptr, texture.put()))) texture.reset();
  return texture;
}

std::vector<uint8_t> read_texture(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* texture,
                                  uint32_t bytes_per_pixel) {
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  // A staging texture can't have bind flags, and only this usage can be mapped for reading. Size
  // and format stay as they are because CopyResource needs them to match.
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  kelvaron::ComPtr<ID3D11Texture2D> staging;
  if (FAILED(device->CreateTexture2D(&desc, nullptr, staging.put()))) return {};
  context->CopyResource(staging.get(), texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped))) return {};
  const size_t row = static_cast<size_t>(desc.Width) * bytes_per_pixel;
  std::vector<uint8_t> out(row * desc.Height);
  // The driver may pad rows, so RowPitch can exceed the packed row and one copy of the whole block
  // would shift the picture.
  for (uint32_t y = 0; y < desc.Height; ++y)
    std::memcpy(out.data() + y * row, static_cast<uint8_t*>(mapped.pData) + y * mapped.RowPitch, row);
  context->Unmap(staging.get(), 0);
  return out;
}

// Rebiases the exponent and cuts the mantissa without rounding: 1.0 has exponent 127, which
// becomes 15 and gives 0x3C00. Values below 2^-14 become a signed zero, and those from 65536 up
// become infinity.
uint16_t to_half(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000;
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  const uint32_t mantissa = bits & 0x7FFFFF;
  if (exponent <= 0) return static_cast<uint16_t>(sign);
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7C00);
  return static_cast<uint16_t>(sign | (exponent << 10) | (mantissa >> 13));
}

}  // namespace kvtest
