/*
 * Decodes a short clip on the graphics hardware and compares its last picture with known colours.
 * The device variant checks the profile, feeds the three units in order to a decoder of its own,
 * copies the last output slice into a staging texture and maps it. The comparison then reduces the
 * sampled texels to one worst channel error. A step that fails counts as a failed test.
 */
#include "media/decode/Hevc444Check.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/base/Log.h"
#include "media/decode/HevcD3D11Decoder.h"
#include "media/gpu/TextureDesc.h"

namespace kelvaron {
namespace {

#include "media/decode/Hevc444Clip.inc"

// Palette entries of the bars, bar a showing entry (a + 1) mod 8.
constexpr uint8_t kPalette[8][3] = {{0, 0, 0},     {255, 255, 255}, {128, 128, 128}, {255, 0, 0},
                                    {0, 255, 0},   {0, 0, 255},     {255, 255, 0},   {255, 0, 255}};
// With columns 12 to 19 of each 32-pixel bar this samples an 8x8 patch per bar, away from the
// colour change at its sides.
constexpr uint32_t kBarRowFirst = 44, kBarRowEnd = 52;
constexpr uint32_t kBandRowFirst = 136, kBandRowEnd = 152;

int pixel_error(const uint8_t* ayuv, uint32_t pitch, uint32_t x, uint32_t y, const uint8_t* want) {
  uint8_t rgb[3];
  ayuv_to_rgb(ayuv, pitch, x, y, rgb);
  int worst = 0;
  for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int{rgb[c]} - int{want[c]}));
  return worst;
}

}  // namespace

const uint8_t* hevc444_clip(uint32_t index, uint32_t* size) {
  if (index >= 3) return nullptr;
  uint32_t offset = 0;
  for (uint32_t i = 0; i < index; ++i) offset += kHevc444ClipSizes[i];
  if (size) *size = kHevc444ClipSizes[index];
  return kHevc444Clip + offset;
}

void ayuv_to_rgb(const uint8_t* ayuv, uint32_t pitch, uint32_t x, uint32_t y, uint8_t rgb[3]) {
  const uint8_t* t = ayuv + size_t{y} * pitch + size_t{x} * 4;
  const float cr = static_cast<float>(t[0]) - 128.0f;
  const float cb = static_cast<float>(t[1]) - 128.0f;
  const float luma = t[2];
  // Chroma is centred on 128, so V = U = 128 yields the luma in all three channels. The added 0.5
  // makes the truncating cast below round to nearest.
  const float values[3] = {luma + 1.5748f * cr + 0.5f, luma - 0.1873f * cb - 0.4681f * cr + 0.5f,
                           luma + 1.8556f * cb + 0.5f};
  for (int c = 0; c < 3; ++c) rgb[c] = static_cast<uint8_t>(std::clamp(values[c], 0.0f, 255.0f));
}

int self_test_max_error(const uint8_t* ayuv, uint32_t pitch) {
  // 255 is the largest error possible and far above the limit, so an unusable picture fails the
  // test.
  if (!ayuv || pitch < kSelfTestWidth * 4) return 255;
  int worst = 0;
  for (uint32_t bar = 0; bar < 8; ++bar)
    for (uint32_t y = kBarRowFirst; y < kBarRowEnd; ++y)
      for (uint32_t x = bar * 32 + 12; x < bar * 32 + 20; ++x)
        worst = std::max(worst, pixel_error(ayuv, pitch, x, y, kPalette[(bar + 1) % 8]));
  static constexpr uint8_t kRed[3] = {255, 0, 0};
  static constexpr uint8_t kBlue[3] = {0, 0, 255};
  // Alternating red and blue columns are what subsampled chroma cannot hold: neighbours would
  // share one colour and miss the limit by far.
  for (uint32_t y = kBandRowFirst; y < kBandRowEnd; ++y)
    for (uint32_t x = 0; x < kSelfTestWidth; ++x)
      worst = std::max(worst, pixel_error(ayuv, pitch, x, y, x % 2 == 0 ? kRed : kBlue));
  return worst;
}

bool hevc444_self_test_on(ID3D11Device* device, VideoLayer* layer) {
  if (!device) return false;
  if (!layer) layer = &system_video_layer();
  if (!decoder_profile_supported(device, kHevc444Profile, DXGI_FORMAT_AYUV, layer)) return false;
  auto decoder = std::make_unique<HevcD3D11Decoder>();
  decoder->set_video_layer(layer);
  if (!decoder->attach(device)) return false;
  // decode lends out the decoder's own texture without adding a reference, so the decoder has to
  // live until the copy below is issued.
  ID3D11Texture2D* texture = nullptr;
  uint32_t slice = 0, width = 0, height = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t size = 0;
    const uint8_t* unit = hevc444_clip(i, &size);
    texture = nullptr;
    if (!decoder->decode(unit, size, &texture, &slice, &width, &height) || !texture) {
      LOG_WARN("hevc 4:4:4 self-test: frame %u did not decode", i);
      return false;
    }
  }
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  if (width != kSelfTestWidth || height != kSelfTestHeight || layer->texture_format(texture) != DXGI_FORMAT_AYUV)
    return false;
  // The copy takes the whole subresource (null box), so the staging texture has the surface's own
  // size, which alignment can make larger than the picture.
  D3D11_TEXTURE2D_DESC sd =
      texture_desc(desc.Width, desc.Height, DXGI_FORMAT_AYUV, 0, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
  ComPtr<ID3D11Texture2D> staging;
  if (FAILED(layer->create_texture(device, sd, staging.put())) || !staging) return false;
  ComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(context.put());
  if (!context) return false;
  context->CopySubresourceRegion(staging.get(), 0, 0, 0, 0, texture, D3D11CalcSubresource(0, slice, desc.MipLevels),
                                 nullptr);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // A read map without flags waits until the GPU has finished the decode and the copy, so the
  // pixels are final.
  if (FAILED(context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped))) return false;
  const int error = self_test_max_error(static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch);
  context->Unmap(staging.get(), 0);
  LOG_INFO("hevc 4:4:4 self-test: max error %d (limit %d)", error, kSelfTestMaxError);
  return error <= kSelfTestMaxError;
}

bool hevc444_self_test() {
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  ComPtr<ID3D11Device> device;
  // Asks for a hardware driver, since a software device would prove nothing about the graphics
  // chip.
  if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels,
                               2, D3D11_SDK_VERSION, device.put(), nullptr, nullptr)))
    return false;
  return hevc444_self_test_on(device.get(), nullptr);
}

}  // namespace kelvaron
