// GPU conversions on the host's capture device: BGRA to NV12 of the encoder's
// size with the video processor (GpuNv12), turning the picture of a rotated
// display upright (GpuRotator) and scRGB HDR pictures to 8-bit sRGB with the
// display's SDR white level (HdrToSdr).
//
// Threads: each object is used by one thread at a time on a device whose
// immediate context no other thread uses meanwhile (GpuNv12: the encoder's
// thread; GpuRotator, HdrToSdr: the capture's thread).
#pragma once

#include <d3d11.h>
#include <d3d11_1.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/gpu/ComPtr.h"
#include "media/gpu/PresentPipeline.h"

namespace kelvaron {

constexpr size_t kNv12PoolSize = 6;

class GpuNv12 {
 public:
  ~GpuNv12() { reset(); }
  bool init(ID3D11Device* device, uint32_t width, uint32_t height);
  // Scales the top-left region (0: the whole side) of `source` into the next
  // pool texture; null on failure. The result stays unchanged through the next
  // five conversions.
  ID3D11Texture2D* convert(ID3D11Texture2D* source, uint32_t region_width, uint32_t region_height);
  void reset();

  size_t pool_size() const { return pool_.size(); }
  void set_video_layer(VideoLayer* layer) { layer_ = layer ? layer : &system_video_layer(); }

 private:
  bool make_processor(uint32_t input_width, uint32_t input_height);

  VideoLayer* layer_ = &system_video_layer();
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11VideoDevice> video_device_;
  ComPtr<ID3D11VideoContext> video_context_;
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator_;
  ComPtr<ID3D11VideoProcessor> processor_;
  std::vector<ComPtr<ID3D11Texture2D>> pool_;
  std::vector<ComPtr<ID3D11VideoProcessorOutputView>> output_views_;
  ComPtr<ID3D11VideoProcessorInputView> input_view_;
  ID3D11Texture2D* input_texture_ = nullptr;  // compared only
  uint32_t input_width_ = 0;
  uint32_t input_height_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint64_t counter_ = 0;
};

// Rotation constants of the rotator's pixel shader (register b0).
struct RotationConstants {
  float uvx[4];
  float uvy[4];
};
static_assert(sizeof(RotationConstants) == 32, "the Rot buffer is 32 bytes");
RotationConstants rotation_constants(uint32_t rotation);

class GpuRotator {
 public:
  // The rotator's own target holding the upright picture (overwritten by the
  // next call), or null for rotation 0/1 or on failure.
  ID3D11Texture2D* rotate(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* source,
                          uint32_t rotation, uint32_t* out_width, uint32_t* out_height);
  ID3D11Texture2D* target() const { return target_.get(); }
  void reset();

 private:
  bool ensure_shaders(ID3D11Device* device);

  ComPtr<ID3D11VertexShader> vertex_shader_;
  ComPtr<ID3D11PixelShader> pixel_shader_;
  ComPtr<ID3D11SamplerState> sampler_;
  ComPtr<ID3D11Buffer> constants_;
  ComPtr<ID3D11Texture2D> target_;
  ComPtr<ID3D11RenderTargetView> target_view_;
  ComPtr<ID3D11ShaderResourceView> source_view_;
  ID3D11Device* device_ = nullptr;   // compared only
  ID3D11Texture2D* source_ = nullptr;  // compared only
  uint32_t target_width_ = 0;
  uint32_t target_height_ = 0;
  uint32_t rotation_ = 0;
};

class HdrToSdr {
 public:
  bool ensure_shaders(ID3D11Device* device);
  bool convert(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* source, ID3D11Texture2D* target,
               float white_level);
  void reset();

 private:
  ComPtr<ID3D11VertexShader> vertex_shader_;
  ComPtr<ID3D11PixelShader> pixel_shader_;
  ComPtr<ID3D11SamplerState> sampler_;
  ComPtr<ID3D11Buffer> constants_;
  ComPtr<ID3D11ShaderResourceView> source_view_;
  ComPtr<ID3D11RenderTargetView> target_view_;
  ID3D11Device* device_ = nullptr;
  ID3D11Texture2D* source_ = nullptr;
  ID3D11Texture2D* target_ = nullptr;
  float white_ = 0;
};

// The display configuration queries sdr_white_level makes; tests replace them.
struct DisplayConfigApi {
  LONG(WINAPI* buffer_sizes)(UINT32 flags, UINT32* paths, UINT32* modes) = GetDisplayConfigBufferSizes;
  LONG(WINAPI* query)(UINT32 flags, UINT32* paths, DISPLAYCONFIG_PATH_INFO* path_info, UINT32* modes,
                      DISPLAYCONFIG_MODE_INFO* mode_info, DISPLAYCONFIG_TOPOLOGY_ID* topology) = QueryDisplayConfig;
  LONG(WINAPI* device_info)(DISPLAYCONFIG_DEVICE_INFO_HEADER* request) = DisplayConfigGetDeviceInfo;
};

// The display's SDR white level in units of 80 nits; 1.0 when unknown.
float sdr_white_level(const wchar_t* gdi_device_name, const DisplayConfigApi& api = DisplayConfigApi{});

}  // namespace kelvaron
