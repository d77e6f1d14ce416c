// The presenter's intake of NV12 bytes and decoder textures: sampled
// directly where the texture allows it, else one GPU copy into a texture
// that can be sampled, else converted by the video processor.
#include <cstring>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "media/gpu/TextureDesc.h"
#include "media/present/D3D11Presenter.h"

namespace kelvaron {
namespace {

// The environment is read once, on the first call, so a change made later in the process has no
// effect. Setting it turns off the direct AYUV path as well as the NV12 one.
bool no_nv12_direct() {
  static const bool value = get_env("KELVARON_NO_NV12_DIRECT") == "1";
  return value;
}

}  // namespace

bool D3D11Presenter::present_nv12(const uint8_t* bytes, uint32_t stride, uint32_t width, uint32_t height) {
  D3D11PresenterImpl& s = *impl_;
  if (!bytes || width < 2 || height < 2) return false;
  // NV12 holds one chroma pair per 2x2 block, so odd sizes are rounded down: 1281x721 becomes
  // 1280x720.
  const uint32_t w = width & ~1u;
  const uint32_t h = height & ~1u;
  if (stride < w) return false;
  if (s.gdi) {
    if (!s.gdi_picture.set_nv12(bytes, stride, w, h)) return false;
    s.nv12_mode = false;
    s.ayuv_mode = false;
    return render(w, h);
  }
  if (!s.swap_chain || !s.device || !s.context) return false;
  // Taken before the textures are made and filled, so the time handed to timed_present covers the
  // upload too.
  const int64_t started = now();
  // The pair is kept between pictures of one size. The stored size is zeroed first and set only
  // once both textures exist, so a failed attempt is tried again on the next picture.
  if (!s.nv12_staging || !s.nv12_upload || s.nv12_upload_width != w || s.nv12_upload_height != h) {
    s.nv12_staging.reset();
    s.nv12_upload.reset();
    s.nv12_upload_width = s.nv12_upload_height = 0;
    D3D11_TEXTURE2D_DESC td = texture_desc(w, h, DXGI_FORMAT_NV12, 0, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_WRITE);
    if (FAILED(s.device->CreateTexture2D(&td, nullptr, s.nv12_staging.put()))) return false;
    // Both textures come from one description because CopyResource needs the same size and format.
    // The upload texture has no bind flags, so bindable_nv12 makes a further copy before the
    // shader can sample it.
    td.Usage = D3D11_USAGE_DEFAULT;
    td.CPUAccessFlags = 0;
    if (FAILED(s.device->CreateTexture2D(&td, nullptr, s.nv12_upload.put()))) {
      s.nv12_staging.reset();
      return false;
    }
    s.nv12_upload_width = w;
    s.nv12_upload_height = h;
  }
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(s.context->Map(s.nv12_staging.get(), 0, D3D11_MAP_WRITE, 0, &mapped))) return false;
  uint8_t* dst = static_cast<uint8_t*>(mapped.pData);
  // Copied row by row, since the driver's RowPitch may differ from the caller's stride.
  for (uint32_t y = 0; y < h; ++y) std::memcpy(dst + size_t{y} * mapped.RowPitch, bytes + size_t{y} * stride, w);
  // Chroma follows the luma rows on both sides, each at its own pitch: with a stride of 1280 and
  // 720 rows it starts at byte 921600. It has half as many rows, each still w bytes of interleaved
  // pairs.
  const uint8_t* chroma = bytes + size_t{stride} * h;
  for (uint32_t y = 0; y < h / 2; ++y)
    std::memcpy(dst + size_t{h + y} * mapped.RowPitch, chroma + size_t{y} * stride, w);
  s.context->Unmap(s.nv12_staging.get(), 0);
  s.context->CopyResource(s.nv12_upload.get(), s.nv12_staging.get());
  const bool ok = show_texture(s.nv12_upload.get(), 0, w, h);
  // When timed_present answers true the same bytes go in again. The repeat relies on s.gdi being
  // set by then, so that it ends in the GDI branch above.
  if (ok && timed_present(started)) return present_nv12(bytes, stride, width, height);
  return ok;
}

bool D3D11Presenter::present_texture(ID3D11Texture2D* texture, uint32_t slice, uint32_t width, uint32_t height) {
  D3D11PresenterImpl& s = *impl_;
  if (!texture || width == 0 || height == 0) return false;
  if (s.gdi) return gdi_present_texture(texture, slice, width, height);
  const int64_t started = now();
  const bool ok = show_texture(texture, slice, width, height);
  // The picture already went through the swap chain, yet it is drawn again so that GDI has it too.
  if (ok && timed_present(started)) return gdi_present_texture(texture, slice, width, height);
  return ok;
}

bool D3D11Presenter::show_texture(ID3D11Texture2D* texture, uint32_t slice, uint32_t width, uint32_t height) {
  D3D11PresenterImpl& s = *impl_;
  if (!s.swap_chain || !texture || width == 0 || height == 0) return false;
  const DXGI_FORMAT format = layer_->texture_format(texture);
  const bool direct_off = no_nv12_direct();
  if (format == DXGI_FORMAT_AYUV && !direct_off) {
    // A refusal falls through to the video processor, because the NV12 branch below excludes AYUV.
    if (present_ayuv(texture, slice, width, height)) return true;
  }
  s.ayuv_mode = false;
  if (format != DXGI_FORMAT_AYUV && s.shaded && s.pipeline.nv12_shader && s.pipeline.constants &&
      !s.nv12_direct_refused && !direct_off) {
    ID3D11Texture2D* bindable = bindable_nv12(texture, slice);
    if (bindable && make_nv12_views(bindable)) {
      D3D11_TEXTURE2D_DESC bd{};
      bindable->GetDesc(&bd);
      // The texture may be larger than the picture: 1080 rows in a 1088-row texture give valid_y
      // of about 0.993, which leaves the padding out.
      s.valid_x = static_cast<float>(width) / static_cast<float>(bd.Width);
      s.valid_y = static_cast<float>(height) / static_cast<float>(bd.Height);
      s.texture_width = bd.Width;
      s.texture_height = bd.Height;
      update_constants(false);
      if (!s.nv12_mode) LOG_INFO("presenting NV12 directly in shader (%ux%u texture)", bd.Width, bd.Height);
      s.nv12_mode = true;
      return render(width, height);
    }
    // Nothing here clears this flag, so later pictures skip the attempt and go straight to the
    // processor.
    s.nv12_direct_refused = true;
    LOG_INFO("NV12 texture not shader-bindable, presenting via video processor");
  }
  return present_via_processor(texture, slice, width, height);
}

bool D3D11Presenter::present_via_processor(ID3D11Texture2D* texture, uint32_t slice, uint32_t width,
                                           uint32_t height) {
  D3D11PresenterImpl& s = *impl_;
  s.nv12_mode = false;
  if (!s.vp_texture || s.vp_width != width || s.vp_height != height) {
    s.vp_texture.reset();
    // bgra_view serves both pictures from memory and processor output, with bgra_view_is_vp
    // telling which. It must go together with the texture it looks at.
    s.bgra_view.reset();
    s.vp_width = s.vp_height = 0;
    s.processor.reset();
    D3D11_TEXTURE2D_DESC td =
        texture_desc(width, height, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
    if (FAILED(s.device->CreateTexture2D(&td, nullptr, s.vp_texture.put())) ||
        FAILED(s.device->CreateShaderResourceView(s.vp_texture.get(), nullptr, s.bgra_view.put()))) {
      s.vp_texture.reset();
      s.bgra_view.reset();
      return false;
    }
    s.vp_width = width;
    s.vp_height = height;
    s.bgra_view_is_vp = true;
  } else if (!s.bgra_view_is_vp || !s.bgra_view) {
    // The output texture still fits but the view is missing or shows something else, so only the
    // view is rebuilt.
    s.bgra_view.reset();
    if (FAILED(s.device->CreateShaderResourceView(s.vp_texture.get(), nullptr, s.bgra_view.put()))) return false;
    s.bgra_view_is_vp = true;
  }
  if (!s.processor.blt(s.device.get(), texture, slice, width, height, s.vp_texture.get(), width, height, 1))
    return false;
  // The output is exactly the picture's size, so values left by a padded NV12 texture must be
  // reset.
  s.valid_x = s.valid_y = 1;
  s.texture_width = width;
  s.texture_height = height;
  update_constants(false);
  return render(width, height);
}

ID3D11Texture2D* D3D11Presenter::bindable_nv12(ID3D11Texture2D* texture, uint32_t slice) {
  D3D11PresenterImpl& s = *impl_;
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  // A texture array, as decoders often use, is copied even when bindable, because the views made
  // later name no slice.
  if (desc.ArraySize < 2 && (desc.BindFlags & D3D11_BIND_SHADER_RESOURCE)) return texture;
  if (!s.nv12_copy || s.nv12_copy_width != desc.Width || s.nv12_copy_height != desc.Height) {
    s.nv12_copy.reset();
    // These views belong to the old copy and would keep it alive.
    s.luma_view.reset();
    s.chroma_view.reset();
    s.nv12_view_texture.reset();
    s.nv12_copy_width = s.nv12_copy_height = 0;
    D3D11_TEXTURE2D_DESC td = texture_desc(desc.Width, desc.Height, desc.Format, D3D11_BIND_SHADER_RESOURCE);
    if (FAILED(s.device->CreateTexture2D(&td, nullptr, s.nv12_copy.put())) || !s.nv12_copy) return nullptr;
    s.nv12_copy_width = desc.Width;
    s.nv12_copy_height = desc.Height;
  }
  // Runs for every picture, even when the copy is reused. The subresource index is slice times
  // MipLevels, so slice 5 with one level is 5.
  s.context->CopySubresourceRegion(s.nv12_copy.get(), 0, 0, 0, 0, texture,
                                   D3D11CalcSubresource(0, slice, desc.MipLevels), nullptr);
  return s.nv12_copy.get();
}

bool D3D11Presenter::make_nv12_views(ID3D11Texture2D* texture) {
  D3D11PresenterImpl& s = *impl_;
  // Comparing pointers is enough because nv12_view_texture holds a reference, so the address
  // cannot pass to another texture.
  if (s.nv12_view_texture.get() == texture && s.luma_view && s.chroma_view) return true;
  s.luma_view.reset();
  s.chroma_view.reset();
  s.nv12_view_texture.reset();
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  if (desc.Format != DXGI_FORMAT_NV12 || !(desc.BindFlags & D3D11_BIND_SHADER_RESOURCE)) return false;
  D3D11_SHADER_RESOURCE_VIEW_DESC vd{};
  vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  vd.Texture2D.MipLevels = 1;
  // The view's format picks the plane: R8 reads luma at full size, R8G8 reads chroma at half size
  // each way.
  vd.Format = DXGI_FORMAT_R8_UNORM;
  if (FAILED(s.device->CreateShaderResourceView(texture, &vd, s.luma_view.put()))) return false;
  vd.Format = DXGI_FORMAT_R8G8_UNORM;
  if (FAILED(s.device->CreateShaderResourceView(texture, &vd, s.chroma_view.put()))) {
    s.luma_view.reset();
    return false;
  }
  s.nv12_view_texture = ComPtr<ID3D11Texture2D>::share(texture);
  return true;
}

}  // namespace kelvaron
