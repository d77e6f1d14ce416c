/*
 * Converts Direct3D 11 textures on the GPU in two ways: GpuNv12 scales through the video processor
 * into a ring of textures, while GpuRotator and HdrToSdr each draw one full-screen triangle
 * through build_pass and draw_pass. The classes build their device objects on first need and cache
 * views by comparing raw pointers, rebuilding when the device, source or size they depend on
 * changes. GpuNv12 needs a successful init() before convert(); the other two set themselves up
 * inside their drawing call. The value from sdr_white_level has the unit that HdrToSdr::convert
 * expects for its white.
 */
#include "media/gpu/GpuConvert.h"

#include <cstring>

#include "core/base/Log.h"
#include "media/gpu/D3DShader.h"
#include "media/gpu/TextureDesc.h"

namespace kelvaron {
namespace {

// Written inline throughout: Wine's compiler refuses calls to the shader's own
// functions, the ternary operator and step().
const char kRotateSource[] = R"(
cbuffer Rot : register(b0) {
  float4 uvx;
  float4 uvy;
};
Texture2D tex : register(t0);
SamplerState samp : register(s0);
)" KELVARON_HLSL_FULL_SCREEN_VS R"(float4 ps_main(PSIn i) : SV_TARGET {
  float2 s = float2(dot(uvx.xy, i.uv) + uvx.z, dot(uvy.xy, i.uv) + uvy.z);
  return tex.Sample(samp, s);
}
)";

// k.x is the reciprocal of the white level, so SDR white lands on 1 and anything brighter is
// clipped by saturate. The rest is the sRGB curve: both branches are computed and lerp picks one
// by the 0 or 1 in is_lo. The floor of 1e-6 keeps pow away from zero; such dark values take the
// linear branch anyway.
const char kToneMapSource[] = R"(
cbuffer P : register(b0) {
  float4 k;
};
Texture2D tex : register(t0);
SamplerState samp : register(s0);
)" KELVARON_HLSL_FULL_SCREEN_VS R"(float4 ps_main(PSIn i) : SV_TARGET {
  float3 lin = saturate(tex.Sample(samp, i.uv).rgb * k.x);
  float3 hi = 1.055 * pow(max(lin, 1e-6), 1.0 / 2.4) - 0.055;
  float3 lo = lin * 12.92;
  float3 is_lo = float3(lin <= 0.0031308);
  return float4(lerp(hi, lo, is_lo), 1);
}
)";

// Holds a pass while it is being built, so the owning class takes over its objects only after
// build_pass has made the full set.
struct ShaderSet {
  ComPtr<ID3D11VertexShader> vs;
  ComPtr<ID3D11PixelShader> ps;
  ComPtr<ID3D11SamplerState> sampler;
  ComPtr<ID3D11Buffer> constants;
};

// 0: made; 1: compile failed; 2: an object could not be created.
int build_pass(ID3D11Device* device, const char* source, size_t length, UINT constant_bytes, ShaderSet* out) {
  ComPtr<ID3DBlob> vs, ps;
  if (!compile_shader(source, length, "vs_main", "vs_5_0", vs.put()) ||
      !compile_shader(source, length, "ps_main", "ps_5_0", ps.put()))
    return 1;
  if (FAILED(device->CreateVertexShader(vs->GetBufferPointer(), vs->GetBufferSize(), nullptr, out->vs.put())) ||
      FAILED(device->CreatePixelShader(ps->GetBufferPointer(), ps->GetBufferSize(), nullptr, out->ps.put())))
    return 2;
  D3D11_SAMPLER_DESC sd{};
  // Point sampling copies texels without blending, which suits passes whose target has as many
  // pixels as the source.
  sd.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
  sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  if (FAILED(device->CreateSamplerState(&sd, out->sampler.put()))) return 2;
  D3D11_BUFFER_DESC bd{};
  // Direct3D 11 requires a constant buffer size in multiples of 16; the callers pass 32 and 16.
  bd.ByteWidth = constant_bytes;
  bd.Usage = D3D11_USAGE_DEFAULT;
  bd.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  if (FAILED(device->CreateBuffer(&bd, nullptr, out->constants.put()))) return 2;
  return 0;
}

// Sets the pipeline state the pass relies on before drawing, so nothing has to be left over from
// an earlier pass. Blend, rasterizer and depth state are not touched and stay as the context has
// them.
void draw_pass(ID3D11DeviceContext* context, ID3D11RenderTargetView* target, UINT width, UINT height,
               ID3D11VertexShader* vs, ID3D11PixelShader* ps, ID3D11Buffer* constants, ID3D11ShaderResourceView* source,
               ID3D11SamplerState* sampler) {
  context->OMSetRenderTargets(1, &target, nullptr);
  D3D11_VIEWPORT viewport{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1};
  context->RSSetViewports(1, &viewport);
  // No layout or vertex buffer is needed because vs_main derives the corners from the vertex
  // number: 0, 1 and 2 give uv (0,0), (2,0), (0,2) and positions (-1,1), (3,1), (-1,-3). The part
  // inside the viewport has uv 0 to 1.
  context->IASetInputLayout(nullptr);
  context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context->VSSetShader(vs, nullptr, 0);
  context->PSSetShader(ps, nullptr, 0);
  context->PSSetConstantBuffers(0, 1, &constants);
  context->PSSetShaderResources(0, 1, &source);
  context->PSSetSamplers(0, 1, &sampler);
  context->Draw(3, 0);
  // The source may be written by the next capture.
  ID3D11ShaderResourceView* no_view = nullptr;
  context->PSSetShaderResources(0, 1, &no_view);
  // Unbinding the target lets it be bound as an input afterwards; Direct3D 11 does not allow one
  // texture to be both at once.
  context->OMSetRenderTargets(0, nullptr, nullptr);
}

}  // namespace

// ---- GpuNv12 ---------------------------------------------------------------

void GpuNv12::reset() {
  // layer_ is left alone, so a layer chosen with set_video_layer survives init(), which starts
  // with this reset.
  input_view_.reset();
  output_views_.clear();
  pool_.clear();
  processor_.reset();
  enumerator_.reset();
  video_context_.reset();
  video_device_.reset();
  device_.reset();
  input_texture_ = nullptr;
  input_width_ = input_height_ = width_ = height_ = 0;
  counter_ = 0;
}

// Prepares the output side only. The video processor also depends on the input size, so convert()
// makes it when the first source arrives. A failed init() leaves the pool empty, which makes
// convert() return null.
bool GpuNv12::init(ID3D11Device* device, uint32_t width, uint32_t height) {
  reset();
  if (!device || width < 2 || height < 2) return false;
  device_ = ComPtr<ID3D11Device>::share(device);
  if (FAILED(layer_->open(device, video_device_.put(), video_context_.put()))) {
    reset();
    return false;
  }
  width_ = width;
  height_ = height;
  for (size_t i = 0; i < kNv12PoolSize; ++i) {
    D3D11_TEXTURE2D_DESC desc =
        texture_desc(width, height, DXGI_FORMAT_NV12, D3D11_BIND_RENDER_TARGET | D3D11_BIND_VIDEO_ENCODER);
    ComPtr<ID3D11Texture2D> texture;
    if (FAILED(layer_->create_texture(device, desc, texture.put()))) {
      // Not every driver accepts the video encoder binding on NV12, so the texture is tried again
      // as a plain render target, which the video processor's output still needs.
      desc.BindFlags = D3D11_BIND_RENDER_TARGET;
      if (FAILED(layer_->create_texture(device, desc, texture.put()))) {
        reset();
        return false;
      }
    }
    pool_.push_back(std::move(texture));
  }
  return true;
}

// Rebuilds what depends on the input size, for convert(). The pool textures have the output size
// and are kept, but their output views belong to the old enumerator and must be made again. The
// input view is dropped for the same reason.
bool GpuNv12::make_processor(uint32_t iw, uint32_t ih) {
  output_views_.clear();
  input_view_.reset();
  input_texture_ = nullptr;
  processor_.reset();
  enumerator_.reset();
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
  content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  content.InputFrameRate = {60, 1};
  content.OutputFrameRate = {60, 1};
  content.InputWidth = iw;
  content.InputHeight = ih;
  content.OutputWidth = width_;
  content.OutputHeight = height_;
  content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
  if (FAILED(video_device_->CreateVideoProcessorEnumerator(&content, enumerator_.put()))) return false;
  UINT support = 0;
  // The call can succeed and still report that NV12 is unsupported as output, so the flag is
  // tested as well.
  if (FAILED(enumerator_->CheckVideoProcessorFormat(DXGI_FORMAT_NV12, &support)) ||
      !(support & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT))
    return false;
  if (FAILED(video_device_->CreateVideoProcessor(enumerator_.get(), 0, processor_.put()))) return false;
  // Views are added in pool order, so one index selects both a texture and its view in convert().
  for (const auto& texture : pool_) {
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC view{};
    view.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    ComPtr<ID3D11VideoProcessorOutputView> out;
    if (FAILED(video_device_->CreateVideoProcessorOutputView(texture.get(), enumerator_.get(), &view, out.put()))) {
      output_views_.clear();
      return false;
    }
    output_views_.push_back(std::move(out));
  }
  ComPtr<ID3D11VideoContext1> context1;
  // The newer interface names colour spaces directly; the fallback describes them in bit fields.
  // Both paths ask for full-range RGB in and full-range BT.709 YCbCr out, so the colours do not
  // depend on which interface exists.
  if (SUCCEEDED(video_context_->QueryInterface(IID_ID3D11VideoContext1, context1.put_void()))) {
    context1->VideoProcessorSetStreamColorSpace1(processor_.get(), 0, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
    context1->VideoProcessorSetOutputColorSpace1(processor_.get(), DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709);
  } else {
    D3D11_VIDEO_PROCESSOR_COLOR_SPACE in{};
    // RGB_Range 0 means 0 to 255, and a YCbCr_Matrix of 1 selects BT.709.
    in.RGB_Range = 0;
    in.YCbCr_Matrix = 1;
    video_context_->VideoProcessorSetStreamColorSpace(processor_.get(), 0, &in);
    D3D11_VIDEO_PROCESSOR_COLOR_SPACE out{};
    out.YCbCr_Matrix = 1;
    out.Nominal_Range = D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_0_255;
    video_context_->VideoProcessorSetOutputColorSpace(processor_.get(), &out);
  }
  video_context_->VideoProcessorSetStreamFrameFormat(processor_.get(), 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
  // Keeps the driver from applying its own picture enhancements to the stream.
  video_context_->VideoProcessorSetStreamAutoProcessingMode(processor_.get(), 0, FALSE);
  input_width_ = iw;
  input_height_ = ih;
  LOG_INFO("gpu nv12: video processor %ux%u -> %ux%u", iw, ih, width_, height_);
  return true;
}

ID3D11Texture2D* GpuNv12::convert(ID3D11Texture2D* source, uint32_t region_width, uint32_t region_height) {
  if (!source || pool_.empty()) return nullptr;
  D3D11_TEXTURE2D_DESC desc{};
  source->GetDesc(&desc);
  // A new processor also clears input_view_, so the next check makes a fresh view even when the
  // source pointer is unchanged.
  if (!processor_ || desc.Width != input_width_ || desc.Height != input_height_) {
    if (!make_processor(desc.Width, desc.Height)) return nullptr;
  }
  // Comparing addresses is enough because a view holds a reference to its texture: while
  // input_view_ exists, the address cannot pass to another texture.
  if (!input_view_ || source != input_texture_) {
    input_view_.reset();
    input_texture_ = nullptr;
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC view{};
    view.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    if (FAILED(video_device_->CreateVideoProcessorInputView(source, enumerator_.get(), &view, input_view_.put())))
      return nullptr;
    input_texture_ = source;
  }
  // Each side falls back to the full source on its own. A region of 1280 x 720 in a 1920 x 1080
  // source is stretched over the whole output.
  RECT src{0, 0, static_cast<LONG>(region_width ? region_width : desc.Width),
           static_cast<LONG>(region_height ? region_height : desc.Height)};
  RECT dst{0, 0, static_cast<LONG>(width_), static_cast<LONG>(height_)};
  video_context_->VideoProcessorSetStreamSourceRect(processor_.get(), 0, TRUE, &src);
  video_context_->VideoProcessorSetStreamDestRect(processor_.get(), 0, TRUE, &dst);
  video_context_->VideoProcessorSetOutputTargetRect(processor_.get(), TRUE, &dst);
  // With six textures the indices run 0 to 5 and the seventh conversion returns to 0. The counter
  // advances before the blit, so a failed blit uses up its slot too.
  const size_t index = static_cast<size_t>(counter_++ % pool_.size());
  D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.Enable = TRUE;
  stream.pInputSurface = input_view_.get();
  if (FAILED(video_context_->VideoProcessorBlt(processor_.get(), output_views_[index].get(), 0, 1, &stream)))
    return nullptr;
  return pool_[index].get();
}

// ---- GpuRotator ------------------------------------------------------------

RotationConstants rotation_constants(uint32_t rotation) {
  // Each row holds the factors for u and v and then an offset; the fourth value only pads the
  // register. For 90 degrees, the output's top-left (0,0) samples (0,1), the source's bottom-left,
  // and its top-right (1,0) samples (0,0): a clockwise turn.
  switch (rotation) {
    case 2:  // 90 degrees: sampled at (v, 1 - u)
      return {{0, 1, 0, 0}, {-1, 0, 1, 0}};
    case 3:  // 180 degrees: (1 - u, 1 - v)
      return {{-1, 0, 1, 0}, {0, -1, 1, 0}};
    case 4:  // 270 degrees: (1 - v, u)
      return {{0, -1, 1, 0}, {1, 0, 0, 0}};
    default:
      return {{1, 0, 0, 0}, {0, 1, 0, 0}};
  }
}

void GpuRotator::reset() {
  source_view_.reset();
  target_view_.reset();
  target_.reset();
  constants_.reset();
  sampler_.reset();
  pixel_shader_.reset();
  vertex_shader_.reset();
  device_ = nullptr;
  source_ = nullptr;
  target_width_ = target_height_ = 0;
  rotation_ = 0;
}

// Objects belong to the device that made them, so a different device discards everything, the
// target and source view included.
bool GpuRotator::ensure_shaders(ID3D11Device* device) {
  if (vertex_shader_ && pixel_shader_ && sampler_ && constants_ && device_ == device) return true;
  reset();
  ShaderSet set;
  // One byte is taken off so that the literal's terminating zero is not passed as shader text.
  const int made = build_pass(device, kRotateSource, sizeof(kRotateSource) - 1, sizeof(RotationConstants), &set);
  if (made == 1) LOG_WARN("gpu rotator: shader compile failed (old feature level?), rotation disabled");
  if (made != 0) return false;
  vertex_shader_ = std::move(set.vs);
  pixel_shader_ = std::move(set.ps);
  sampler_ = std::move(set.sampler);
  constants_ = std::move(set.constants);
  device_ = device;
  // The new buffer has no constants yet. rotate() turns away rotation 0 before drawing, so this
  // value forces an upload on the first draw.
  rotation_ = 0;
  return true;
}

ID3D11Texture2D* GpuRotator::rotate(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* source,
                                    uint32_t rotation, uint32_t* out_width, uint32_t* out_height) {
  if (!device || !context || !source || rotation == 0 || rotation == 1) return nullptr;
  D3D11_TEXTURE2D_DESC desc{};
  source->GetDesc(&desc);
  // Without this binding no shader resource view can be made of the source.
  if (!(desc.BindFlags & D3D11_BIND_SHADER_RESOURCE)) return nullptr;
  // A quarter turn exchanges the sides: a 1920 x 1080 source with rotation 2 or 4 needs a 1080 x
  // 1920 target.
  const bool swap = rotation == 2 || rotation == 4;
  const uint32_t tw = swap ? desc.Height : desc.Width;
  const uint32_t th = swap ? desc.Width : desc.Height;
  if (!ensure_shaders(device)) return nullptr;
  if (!target_ || target_width_ != tw || target_height_ != th) {
    target_view_.reset();
    target_.reset();
    target_width_ = target_height_ = 0;
    D3D11_TEXTURE2D_DESC td = texture_desc(tw, th, desc.Format, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
    if (FAILED(device->CreateTexture2D(&td, nullptr, target_.put())) ||
        FAILED(device->CreateRenderTargetView(target_.get(), nullptr, target_view_.put()))) {
      // Dropping both keeps texture and view a pair: a set target_ means its view exists too.
      target_view_.reset();
      target_.reset();
      return nullptr;
    }
    target_width_ = tw;
    target_height_ = th;
  }
  // Must follow ensure_shaders(), which drops the view when the device changes; the view is then
  // remade on the new device.
  if (!source_view_ || source != source_) {
    source_view_.reset();
    source_ = nullptr;
    if (FAILED(device->CreateShaderResourceView(source, nullptr, source_view_.put()))) return nullptr;
    source_ = source;
  }
  if (rotation != rotation_) {
    const RotationConstants constants = rotation_constants(rotation);
    context->UpdateSubresource(constants_.get(), 0, nullptr, &constants, 0, 0);
    rotation_ = rotation;
  }
  draw_pass(context, target_view_.get(), tw, th, vertex_shader_.get(), pixel_shader_.get(), constants_.get(),
            source_view_.get(), sampler_.get());
  if (out_width) *out_width = tw;
  if (out_height) *out_height = th;
  return target_.get();
}

// ---- HdrToSdr --------------------------------------------------------------

void HdrToSdr::reset() {
  target_view_.reset();
  source_view_.reset();
  constants_.reset();
  sampler_.reset();
  pixel_shader_.reset();
  vertex_shader_.reset();
  device_ = nullptr;
  source_ = nullptr;
  target_ = nullptr;
  // convert() replaces a white below 0.25 with 1, so 0 matches no ordinary level and the next
  // conversion uploads its constant.
  white_ = 0;
}

bool HdrToSdr::ensure_shaders(ID3D11Device* device) {
  // convert() leaves the device check to this test.
  if (!device) return false;
  if (vertex_shader_ && pixel_shader_ && sampler_ && constants_ && device_ == device) return true;
  reset();
  ShaderSet set;
  const int made = build_pass(device, kToneMapSource, sizeof(kToneMapSource) - 1, 16, &set);
  if (made == 1) LOG_WARN("hdr: shader compile failed, HDR outputs keep the system's 8-bit mapping");
  if (made != 0) {
    reset();
    return false;
  }
  vertex_shader_ = std::move(set.vs);
  pixel_shader_ = std::move(set.ps);
  sampler_ = std::move(set.sampler);
  constants_ = std::move(set.constants);
  device_ = device;
  return true;
}

// Draws into a texture the caller owns, covering its full size, and returns false before drawing
// if a shader or view cannot be made. Both views are cached by address, as in GpuRotator.
bool HdrToSdr::convert(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* source,
                       ID3D11Texture2D* target, float white) {
  if (!context || !source || !target || !ensure_shaders(device)) return false;
  if (!source_view_ || source != source_) {
    source_view_.reset();
    source_ = nullptr;
    if (FAILED(device->CreateShaderResourceView(source, nullptr, source_view_.put()))) return false;
    source_ = source;
  }
  if (!target_view_ || target != target_) {
    target_view_.reset();
    target_ = nullptr;
    if (FAILED(device->CreateRenderTargetView(target, nullptr, target_view_.put()))) return false;
    target_ = target;
  }
  D3D11_TEXTURE2D_DESC desc{};
  target->GetDesc(&desc);
  // Levels under 0.25, that is 20 nits, are taken as unusable and replaced with 80 nits; this also
  // keeps the division below away from zero.
  if (white < 0.25f) white = 1.0f;
  if (white != white_) {
    // A white of 2.5 (200 nits) gives a factor of 0.4: scRGB 2.5 becomes 1.0 and scRGB 1.0 becomes
    // 0.4 before the sRGB curve.
    const float k[4] = {1.0f / white, 0, 0, 0};
    context->UpdateSubresource(constants_.get(), 0, nullptr, k, 0, 0);
    white_ = white;
  }
  draw_pass(context, target_view_.get(), desc.Width, desc.Height, vertex_shader_.get(), pixel_shader_.get(),
            constants_.get(), source_view_.get(), sampler_.get());
  return true;
}

// ---- SDR white level -------------------------------------------------------

float sdr_white_level(const wchar_t* name, const DisplayConfigApi& api) {
  // Walks the active display paths until one has a source with the wanted GDI name, then asks that
  // path's target for its white level. Failed queries and unknown names end in 1.0, so callers
  // need no error handling.
  if (!name || !*name) return 1.0f;
  UINT32 path_count = 0, mode_count = 0;
  if (api.buffer_sizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) != ERROR_SUCCESS || path_count == 0)
    return 1.0f;
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(path_count);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
  // The display setup can change after the sizes were read; a query that fails for that reason
  // also gives 1.0. On success it writes back how many paths it filled in, which bounds the loop.
  if (api.query(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(), &mode_count, modes.data(), nullptr) !=
      ERROR_SUCCESS)
    return 1.0f;
  for (UINT32 i = 0; i < path_count && i < paths.size(); ++i) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
    source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof source;
    source.header.adapterId = paths[i].sourceInfo.adapterId;
    source.header.id = paths[i].sourceInfo.id;
    if (api.device_info(&source.header) != ERROR_SUCCESS || wcscmp(source.viewGdiDeviceName, name) != 0) continue;
    DISPLAYCONFIG_SDR_WHITE_LEVEL white{};
    white.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL;
    white.header.size = sizeof white;
    // The name belongs to the source side of a path but the white level to its target, so this
    // request carries the target's adapter and id.
    white.header.adapterId = paths[i].targetInfo.adapterId;
    white.header.id = paths[i].targetInfo.id;
    // Windows reports thousandths of 80 nits: 2500 becomes 2.5, which is 200 nits.
    if (api.device_info(&white.header) == ERROR_SUCCESS && white.SDRWhiteLevel != 0)
      return static_cast<float>(white.SDRWhiteLevel) / 1000.0f;
    // The first path with the name decides, even if its level cannot be read; later paths showing
    // the same source are not tried.
    return 1.0f;
  }
  return 1.0f;
}

}  // namespace kelvaron
