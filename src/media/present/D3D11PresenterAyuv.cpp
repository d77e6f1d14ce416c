// The presenter's 4:4:4 path: an AYUV decoder slice copied into a texture
// the AYUV shader samples through an R8G8B8A8 view.
#include <atomic>

#include "core/base/Log.h"
#include "media/gpu/TextureDesc.h"
#include "media/present/D3D11Presenter.h"

namespace kelvaron {
namespace {
// Shared by the whole process, so the success message is logged once however many presenters take
// this path.
std::atomic<bool> ayuv_logged{false};
}  // namespace

bool D3D11Presenter::present_ayuv(ID3D11Texture2D* texture, uint32_t slice, uint32_t width, uint32_t height) {
  D3D11PresenterImpl& s = *impl_;
  // Cleared before the checks, so a false return never leaves the mode of an earlier AYUV picture
  // standing.
  s.ayuv_mode = false;
  if (!texture || !s.shaded || !s.pipeline.ayuv_shader || !s.pipeline.constants || s.ayuv_direct_refused) return false;
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  // Keyed on the decoder texture's size, not the picture's, because the copy below takes the whole
  // slice.
  if (!s.ayuv_texture || !s.ayuv_view || s.ayuv_width != desc.Width || s.ayuv_height != desc.Height) {
    s.ayuv_view.reset();
    s.ayuv_texture.reset();
    s.ayuv_width = s.ayuv_height = 0;
    D3D11_TEXTURE2D_DESC td = texture_desc(desc.Width, desc.Height, DXGI_FORMAT_AYUV, D3D11_BIND_SHADER_RESOURCE);
    D3D11_SHADER_RESOURCE_VIEW_DESC vd{};
    // Each four-byte AYUV texel reads as V in red, U in green, Y in blue and alpha in alpha.
    vd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    vd.Texture2D.MipLevels = 1;
    if (FAILED(layer_->create_texture(s.device.get(), td, s.ayuv_texture.put())) || !s.ayuv_texture ||
        FAILED(s.device->CreateShaderResourceView(s.ayuv_texture.get(), &vd, s.ayuv_view.put()))) {
      s.ayuv_view.reset();
      s.ayuv_texture.reset();
      // Remembered so that later pictures return at the first check instead of retrying the
      // creation.
      s.ayuv_direct_refused = true;
      LOG_INFO("AYUV texture not shader-bindable, presenting 4:4:4 via video processor");
      return false;
    }
    s.ayuv_width = desc.Width;
    s.ayuv_height = desc.Height;
  }
  // With one mip level, slice 3 is subresource 3.
  s.context->CopySubresourceRegion(s.ayuv_texture.get(), 0, 0, 0, 0, texture,
                                   D3D11CalcSubresource(0, slice, desc.MipLevels), nullptr);
  // Share of the texture the picture fills: 1080 rows in a 1088-row texture give valid_y of about
  // 0.993, leaving out the padding.
  s.valid_x = static_cast<float>(width) / static_cast<float>(s.ayuv_width);
  s.valid_y = static_cast<float>(height) / static_cast<float>(s.ayuv_height);
  s.texture_width = s.ayuv_width;
  s.texture_height = s.ayuv_height;
  update_constants(false);
  s.nv12_mode = false;
  s.ayuv_mode = true;
  if (!ayuv_logged.exchange(true))
    LOG_INFO("presenting AYUV (4:4:4) directly in shader (%ux%u texture)", s.ayuv_width, s.ayuv_height);
  return render(width, height);
}

}  // namespace kelvaron
