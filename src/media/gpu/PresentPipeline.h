// The shader and state objects the controller's presenter draws with: a
// full-screen triangle, the plain and cropping BGRA passes (with optional
// sharpening), the NV12 and AYUV conversion passes (BT.709 full range), the
// `Crop` constant buffer, point and linear samplers and the cursor's blend.
//
// Threads: the presenter's thread, on a device whose immediate context it owns.
#pragma once

#include <d3d11.h>

#include <cstddef>

#include "media/gpu/ComPtr.h"

namespace kelvaron {

// Register b0 of the pixel shaders.
struct CropConstants {
  float uv_scale[2] = {1, 1};
  float uv_offset[2] = {0, 0};
  float texel[2] = {0, 0};
  float sharpen = 0;
  float pad = 0;
};
static_assert(sizeof(CropConstants) == 32, "the Crop buffer is 32 bytes");

// The HLSL text of the present shaders.
extern const char kPresentShaderSource[];
extern const size_t kPresentShaderLength;

class PresentPipeline {
 public:
  // Builds everything on `device`; true when the shaded path (vertex shader,
  // ps_main and both samplers) is usable.
  bool create(ID3D11Device* device);
  void release();

  ComPtr<ID3D11VertexShader> vertex_shader;
  ComPtr<ID3D11PixelShader> main_shader;
  ComPtr<ID3D11PixelShader> crop_shader;  // only with the constant buffer
  ComPtr<ID3D11PixelShader> nv12_shader;  // only with the constant buffer
  ComPtr<ID3D11PixelShader> ayuv_shader;
  ComPtr<ID3D11Buffer> constants;
  ComPtr<ID3D11SamplerState> point_sampler;
  ComPtr<ID3D11SamplerState> linear_sampler;
  ComPtr<ID3D11BlendState> blend;
};

// Where the video processor is reached: the device's own video interfaces and
// textures, or a test's stand-ins.
class VideoLayer {
 public:
  virtual ~VideoLayer() = default;
  virtual HRESULT open(ID3D11Device* device, ID3D11VideoDevice** video_device, ID3D11VideoContext** video_context);
  virtual HRESULT create_texture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, ID3D11Texture2D** out);
  // The format a texture was made for (a stand-in may hold another).
  virtual DXGI_FORMAT texture_format(ID3D11Texture2D* texture);
};
VideoLayer& system_video_layer();

// Converts a YUV texture into a BGRA texture with the Direct3D 11 video
// processor; the processor and output view are cached for one device, output
// texture and size set.
class VideoProcessor {
 public:
  ~VideoProcessor() { reset(); }
  bool ensure(ID3D11Device* device, uint32_t input_width, uint32_t input_height, ID3D11Texture2D* output,
              uint32_t output_width, uint32_t output_height);
  // colour_mode 1: full-range BT.709 input to full-range RGB.
  bool blt(ID3D11Device* device, ID3D11Texture2D* input, uint32_t array_slice, uint32_t input_width,
           uint32_t input_height, ID3D11Texture2D* output, uint32_t output_width, uint32_t output_height,
           uint32_t colour_mode);
  void reset();
  void set_video_layer(VideoLayer* layer) { layer_ = layer ? layer : &system_video_layer(); }

 private:
  VideoLayer* layer_ = &system_video_layer();
  ComPtr<ID3D11VideoDevice> video_device_;
  ComPtr<ID3D11VideoContext> video_context_;
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator_;
  ComPtr<ID3D11VideoProcessor> processor_;
  ComPtr<ID3D11VideoProcessorOutputView> output_view_;
  ID3D11Device* device_ = nullptr;     // compared only
  ID3D11Texture2D* output_ = nullptr;  // compared only
  uint32_t input_width_ = 0;
  uint32_t input_height_ = 0;
  uint32_t output_width_ = 0;
  uint32_t output_height_ = 0;
};

}  // namespace kelvaron
