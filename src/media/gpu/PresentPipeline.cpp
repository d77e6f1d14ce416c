/*
 * Compiles the present shaders from one embedded HLSL text and builds the Direct3D 11 objects that
 * go with them, then offers a second route that converts a picture through the Direct3D 11 video
 * processor. PresentPipeline::create() separates what drawing cannot do without from optional
 * passes, whose pointers stay null when they cannot be built. VideoProcessor::blt() checks its
 * arguments, has ensure() reuse or rebuild the cached processor and output view, and makes an
 * input view for that one call. VideoLayer sits between the video processor and the device, so the
 * way the video interfaces are obtained can be replaced.
 */
#include "media/gpu/PresentPipeline.h"

#include <cstring>

#include "core/base/Log.h"
#include "media/gpu/D3DShader.h"

namespace kelvaron {

// Helpers are written inline: Wine's compiler refuses calls to functions of
// the shader's own, the ternary operator and step().
const char kPresentShaderSource[] = R"(
cbuffer Crop : register(b0) {
  float2 uvScale;
  float2 uvOffset;
  float2 texel;
  float sharpen;
  float pad;
};
Texture2D tex : register(t0);
Texture2D<float> texY : register(t1);
Texture2D<float2> texUV : register(t2);
SamplerState samp : register(s0);
)" KELVARON_HLSL_FULL_SCREEN_VS R"(float4 ps_main(PSIn i) : SV_TARGET {
  return tex.Sample(samp, i.uv);
}
float4 ps_crop(PSIn i) : SV_TARGET {
  float2 uv = uvOffset + i.uv * uvScale;
  float4 c = tex.Sample(samp, uv);
  if (sharpen > 0) {
    float3 n = tex.Sample(samp, uv - float2(0, texel.y)).rgb;
    float3 s = tex.Sample(samp, uv + float2(0, texel.y)).rgb;
    float3 e = tex.Sample(samp, uv + float2(texel.x, 0)).rgb;
    float3 w = tex.Sample(samp, uv - float2(texel.x, 0)).rgb;
    float3 lo = min(c.rgb, min(min(n, s), min(e, w)));
    float3 hi = max(c.rgb, max(max(n, s), max(e, w)));
    c.rgb = clamp(c.rgb + (c.rgb - (n + s + e + w) * 0.25) * sharpen, lo, hi);
  }
  return c;
}
float4 ps_nv12(PSIn i) : SV_TARGET {
  float2 uv = uvOffset + i.uv * uvScale;
  float y = texY.Sample(samp, uv);
  if (sharpen > 0) {
    float n = texY.Sample(samp, uv - float2(0, texel.y));
    float s = texY.Sample(samp, uv + float2(0, texel.y));
    float e = texY.Sample(samp, uv + float2(texel.x, 0));
    float w = texY.Sample(samp, uv - float2(texel.x, 0));
    float lo = min(y, min(min(n, s), min(e, w)));
    float hi = max(y, max(max(n, s), max(e, w)));
    y = clamp(y + (y - (n + s + e + w) * 0.25) * sharpen, lo, hi);
  }
  float2 c = texUV.Sample(samp, uv) - 0.5;
  return float4(y + 1.5748 * c.y, y - 0.1873 * c.x - 0.4681 * c.y, y + 1.8556 * c.x, 1);
}
float4 ps_ayuv(PSIn i) : SV_TARGET {
  float2 uv = uvOffset + i.uv * uvScale;
  float4 t = tex.Sample(samp, uv);
  float y = t.b;
  if (sharpen > 0) {
    float n = tex.Sample(samp, uv - float2(0, texel.y)).b;
    float s = tex.Sample(samp, uv + float2(0, texel.y)).b;
    float e = tex.Sample(samp, uv + float2(texel.x, 0)).b;
    float w = tex.Sample(samp, uv - float2(texel.x, 0)).b;
    float lo = min(y, min(min(n, s), min(e, w)));
    float hi = max(y, max(max(n, s), max(e, w)));
    y = clamp(y + (y - (n + s + e + w) * 0.25) * sharpen, lo, hi);
  }
  float u = t.g - 128.0 / 255.0;
  float v = t.r - 128.0 / 255.0;
  return float4(y + 1.5748 * v, y - 0.1873 * u - 0.4681 * v, y + 1.8556 * u, 1);
}
)";
// sizeof also counts the terminating NUL, which is not part of the HLSL text.
const size_t kPresentShaderLength = sizeof(kPresentShaderSource) - 1;

namespace {

// False covers both a failed compile and a failed object creation. create() answers it by
// resetting that one slot and carrying on, so a pass that cannot be built does not take the others
// down.
bool make_pixel_shader(ID3D11Device* device, const char* entry, ComPtr<ID3D11PixelShader>* out) {
  ComPtr<ID3DBlob> blob;
  if (!compile_shader(kPresentShaderSource, kPresentShaderLength, entry, "ps_5_0", blob.put())) return false;
  return SUCCEEDED(device->CreatePixelShader(blob->GetBufferPointer(), blob->GetBufferSize(), nullptr, out->put()));
}

}  // namespace

void PresentPipeline::release() {
  blend.reset();
  linear_sampler.reset();
  point_sampler.reset();
  constants.reset();
  ayuv_shader.reset();
  nv12_shader.reset();
  crop_shader.reset();
  main_shader.reset();
  vertex_shader.reset();
}

// Starting with release() means a second call keeps nothing from an earlier device, and a null
// device leaves the pipeline empty. Early failures return with no shader held; later ones only
// leave their own pointer null.
bool PresentPipeline::create(ID3D11Device* device) {
  release();
  if (!device) return false;
  ComPtr<ID3DBlob> vs_blob, ps_blob;
  // Both required shaders are compiled before any device object is made, so a compile failure has
  // nothing to undo.
  if (!compile_shader(kPresentShaderSource, kPresentShaderLength, "vs_main", "vs_5_0", vs_blob.put()) ||
      !compile_shader(kPresentShaderSource, kPresentShaderLength, "ps_main", "ps_5_0", ps_blob.put()))
    return false;
  HRESULT hr = device->CreateVertexShader(vs_blob->GetBufferPointer(), vs_blob->GetBufferSize(), nullptr,
                                          vertex_shader.put());
  if (SUCCEEDED(hr))
    hr = device->CreatePixelShader(ps_blob->GetBufferPointer(), ps_blob->GetBufferSize(), nullptr, main_shader.put());
  // The two shaders are dropped as a pair: the vertex shader may exist when the pixel shader
  // failed, and one without the other cannot draw.
  if (FAILED(hr)) {
    LOG_WARN("present pipeline: shader objects 0x%08lx, shaded path disabled", static_cast<unsigned long>(hr));
    vertex_shader.reset();
    main_shader.reset();
    return false;
  }

  // The defaults show the whole picture: uv = 0 + i.uv * 1, and sharpen = 0 skips the neighbour
  // samples. The buffer therefore has usable contents before anyone updates it.
  CropConstants initial;
  D3D11_BUFFER_DESC bd{};
  bd.ByteWidth = sizeof initial;
  // Default usage without CPU access means the buffer cannot be mapped; new values go in through
  // UpdateSubresource. Its 32 bytes meet the rule that constant buffers are a multiple of 16.
  bd.Usage = D3D11_USAGE_DEFAULT;
  bd.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  D3D11_SUBRESOURCE_DATA data{&initial, 0, 0};
  if (FAILED(device->CreateBuffer(&bd, &data, constants.put()))) constants.reset();
  // These two passes compute their coordinates from b0. With no buffer bound, uvScale and uvOffset
  // read as zero and every pixel would sample the same corner, so the shaders are not built
  // without it.
  if (constants) {
    if (!make_pixel_shader(device, "ps_crop", &crop_shader)) crop_shader.reset();
    if (!make_pixel_shader(device, "ps_nv12", &nv12_shader)) nv12_shader.reset();
  }
  if (!make_pixel_shader(device, "ps_ayuv", &ayuv_shader)) ayuv_shader.reset();

  // Clamping matters to the sharpening code: at the picture's border the neighbour one texel
  // outside repeats the edge instead of wrapping to the opposite side. The zeroed LOD limits keep
  // sampling on the top mip level.
  D3D11_SAMPLER_DESC sd{};
  sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sd.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
  if (FAILED(device->CreateSamplerState(&sd, point_sampler.put()))) point_sampler.reset();
  sd.Filter = D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT;
  if (FAILED(device->CreateSamplerState(&sd, linear_sampler.put()))) linear_sampler.reset();

  // Straight-alpha blending. White at alpha 0.25 over 0.4 gives 1 * 0.25 + 0.4 * 0.75 = 0.55. The
  // alpha channel uses ONE for its source, so over an opaque target it gives 0.25 + 1 * 0.75 = 1
  // and the target stays opaque.
  D3D11_BLEND_DESC blend_desc{};
  D3D11_RENDER_TARGET_BLEND_DESC& rt = blend_desc.RenderTarget[0];
  rt.BlendEnable = TRUE;
  rt.SrcBlend = D3D11_BLEND_SRC_ALPHA;
  rt.DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
  rt.BlendOp = D3D11_BLEND_OP_ADD;
  rt.SrcBlendAlpha = D3D11_BLEND_ONE;
  rt.DestBlendAlpha = D3D11_BLEND_INV_SRC_ALPHA;
  rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
  // The descriptor was zeroed, and a zero mask would write no channel at all.
  rt.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
  if (FAILED(device->CreateBlendState(&blend_desc, blend.put()))) blend.reset();

  // The constant buffer, blend state and the crop, NV12 and AYUV shaders are not part of this
  // test, so each must be checked for null before use even after a true result.
  return vertex_shader && main_shader && point_sampler && linear_sampler;
}

// On success the caller owns a reference to both interfaces; on failure both pointers are null. If
// the context cannot be had, the video device already obtained is released again, so no half-open
// pair gets out.
HRESULT VideoLayer::open(ID3D11Device* device, ID3D11VideoDevice** video_device, ID3D11VideoContext** video_context) {
  *video_device = nullptr;
  *video_context = nullptr;
  HRESULT hr = device->QueryInterface(IID_ID3D11VideoDevice, reinterpret_cast<void**>(video_device));
  if (FAILED(hr)) return hr;
  ComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(context.put());
  // GetImmediateContext returns no status, so a null context is turned into E_FAIL here.
  hr = context ? context->QueryInterface(IID_ID3D11VideoContext, reinterpret_cast<void**>(video_context)) : E_FAIL;
  if (FAILED(hr)) {
    (*video_device)->Release();
    *video_device = nullptr;
  }
  return hr;
}

HRESULT VideoLayer::create_texture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, ID3D11Texture2D** out) {
  return device->CreateTexture2D(&desc, nullptr, out);
}

// A null texture gives DXGI_FORMAT_UNKNOWN, which is the zero value of the cleared descriptor.
DXGI_FORMAT VideoLayer::texture_format(ID3D11Texture2D* texture) {
  D3D11_TEXTURE2D_DESC desc{};
  if (texture) texture->GetDesc(&desc);
  return desc.Format;
}

// Built on first use, so the default member initialiser of layer_ can rely on it whatever the
// order of static construction.
VideoLayer& system_video_layer() {
  static VideoLayer layer;
  return layer;
}

// Objects go in the reverse of the order ensure() made them, dependents before the device they
// came from. The chosen layer_ is kept, so the next ensure() opens through the same one.
void VideoProcessor::reset() {
  output_view_.reset();
  processor_.reset();
  enumerator_.reset();
  video_context_.reset();
  video_device_.reset();
  device_ = nullptr;
  output_ = nullptr;
  input_width_ = input_height_ = output_width_ = output_height_ = 0;
}

// The cache key is the device, the output texture and all four sizes. The input texture is not
// part of it, so a new input of the same size costs no rebuild.
bool VideoProcessor::ensure(ID3D11Device* device, uint32_t iw, uint32_t ih, ID3D11Texture2D* output, uint32_t ow,
                            uint32_t oh) {
  if (processor_ && output_view_ && device == device_ && output == output_ && iw == input_width_ &&
      ih == input_height_ && ow == output_width_ && oh == output_height_)
    return true;
  // A change in any part of the key discards everything, since the processor and output view are
  // both made from an enumerator that is tied to the sizes.
  reset();
  if (!device || !output) return false;
  if (FAILED(layer_->open(device, video_device_.put(), video_context_.put()))) return false;
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
  content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  content.InputWidth = iw;
  content.InputHeight = ih;
  content.OutputWidth = ow;
  content.OutputHeight = oh;
  content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_QUALITY;
  if (FAILED(video_device_->CreateVideoProcessorEnumerator(&content, enumerator_.put()))) return false;
  // Index 0 picks the first rate-conversion capability of the enumerator.
  if (FAILED(video_device_->CreateVideoProcessor(enumerator_.get(), 0, processor_.put()))) return false;
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC view{};
  view.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  if (FAILED(video_device_->CreateVideoProcessorOutputView(output, enumerator_.get(), &view, output_view_.put())))
    return false;
  // The key is stored last. After a failure part-way, device_ is still null and cannot match, so
  // the next call starts over instead of using a half-built set.
  device_ = device;
  output_ = output;
  input_width_ = iw, input_height_ = ih, output_width_ = ow, output_height_ = oh;
  return true;
}

bool VideoProcessor::blt(ID3D11Device* device, ID3D11Texture2D* input, uint32_t array_slice, uint32_t iw,
                         uint32_t ih, ID3D11Texture2D* output, uint32_t ow, uint32_t oh, uint32_t colour_mode) {
  // Empty sizes and null pointers are turned away before ensure(), so a bad call does not throw
  // away a working cache.
  if (!device || !input || !output || !iw || !ih || !ow || !oh) return false;
  if (!ensure(device, iw, ih, output, ow, oh)) return false;
  // The view names one slice, because an input may be a texture array that holds one picture per
  // slice. It lives only for this call.
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in_desc{};
  in_desc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  in_desc.Texture2D.ArraySlice = array_slice;
  ComPtr<ID3D11VideoProcessorInputView> input_view;
  if (FAILED(video_device_->CreateVideoProcessorInputView(input, enumerator_.get(), &in_desc, input_view.put())))
    return false;
  // Keeps the driver from applying its own picture enhancements to the stream.
  video_context_->VideoProcessorSetStreamAutoProcessingMode(processor_.get(), 0, FALSE);
  if (colour_mode == 1) {
    D3D11_VIDEO_PROCESSOR_COLOR_SPACE in_space{};
    in_space.Usage = 0;
    in_space.YCbCr_Matrix = 1;  // BT.709
    in_space.Nominal_Range = D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_0_255;
    video_context_->VideoProcessorSetStreamColorSpace(processor_.get(), 0, &in_space);
    D3D11_VIDEO_PROCESSOR_COLOR_SPACE out_space{};
    out_space.Usage = 0;
    out_space.RGB_Range = 0;  // full range
    video_context_->VideoProcessorSetOutputColorSpace(processor_.get(), &out_space);
  }
  // The rectangles limit the blit to the stated sizes, counted from the top left. If a surface has
  // 1088 rows for a 1080-row picture, ih = 1080 keeps the 8 padding rows out; differing input and
  // output sizes make the processor scale.
  RECT source{0, 0, static_cast<LONG>(iw), static_cast<LONG>(ih)};
  RECT dest{0, 0, static_cast<LONG>(ow), static_cast<LONG>(oh)};
  video_context_->VideoProcessorSetStreamSourceRect(processor_.get(), 0, TRUE, &source);
  video_context_->VideoProcessorSetStreamDestRect(processor_.get(), 0, TRUE, &dest);
  D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.Enable = TRUE;
  stream.pInputSurface = input_view.get();
  return SUCCEEDED(video_context_->VideoProcessorBlt(processor_.get(), output_view_.get(), 0, 1, &stream));
}

}  // namespace kelvaron
