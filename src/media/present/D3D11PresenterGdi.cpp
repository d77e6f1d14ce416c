// The presenter's move from Direct3D to GDI and what it draws there: when
// the device renders in software or its presents stay slow, the swap chain
// goes and each picture is drawn from memory by GdiPicture.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "media/gpu/TextureDesc.h"
#include "media/present/D3D11Presenter.h"
#include "media/present/GdiCost.h"
#include "media/present/SurfaceWindow.h"

namespace kelvaron {
namespace {
std::atomic<bool> gdi_format_warned{false};
}  // namespace

int64_t D3D11Presenter::now() const { return clock_ ? clock_() : now_ms(); }

void D3D11Presenter::use_gdi(const char* why) {
  D3D11PresenterImpl& s = *impl_;
  if (s.gdi) return;
  LOG_INFO("presenter: drawing with GDI (%s)", why);
  s.gdi = true;
  // A swap chain left on the window would keep showing its last picture
  // over what GDI draws.
  if (s.context) s.context->OMSetRenderTargets(0, nullptr, nullptr);
  s.target_view.reset();
  s.swap_chain.reset();
  s.bgra_view.reset();
  s.bgra_view_is_vp = false;
  s.memory_texture.reset();
  s.memory_width = s.memory_height = 0;
  s.vp_texture.reset();
  s.vp_width = s.vp_height = 0;
  s.processor.reset();
  s.luma_view.reset();
  s.chroma_view.reset();
  s.nv12_view_texture.reset();
  s.nv12_mode = false;
  s.ayuv_view.reset();
  s.ayuv_texture.reset();
  s.ayuv_width = s.ayuv_height = 0;
  s.ayuv_mode = false;
  s.nv12_staging.reset();
  s.nv12_upload.reset();
  s.nv12_upload_width = s.nv12_upload_height = 0;
  s.nv12_copy.reset();
  s.nv12_copy_width = s.nv12_copy_height = 0;
  // Not ready until the next picture reaches GDI.
  s.picture_width = s.picture_height = 0;
  s.gdi_window = s.window;
  const HWND parent = s.window && GetPropW(s.window, kPresentSurfaceProp) ? GetParent(s.window) : nullptr;
  if (parent) {
    s.gdi_window = parent;
    // Hiding the surface is not enough under Wine: its GL window stays on
    // the screen with the last picture until the window is destroyed. Posted:
    // the surface belongs to the interface's thread, which may be waiting
    // for this one.
    PostMessageW(s.window, WM_CLOSE, 0, 0);
    LOG_INFO("presenter: the swap chain's surface is closed, GDI draws into its parent");
  }
}

bool D3D11Presenter::timed_present(int64_t started) {
  D3D11PresenterImpl& s = *impl_;
  s.last_present_at = now();
  const int64_t took = s.last_present_at - started;
  const bool measured = s.gdi_cost_width == s.back_width && s.gdi_cost_height == s.back_height;
  // Only a present that could count as slow is worth the yardstick, so a
  // graphics card never pays for it; it is taken again for another size.
  if (took > kSlowPresentExcessMs && !measured) {
    s.gdi_cost_ms = gdi_probe_(s.back_width, s.back_height, clock_ ? clock_ : now_ms);
    s.gdi_cost_width = s.back_width;
    s.gdi_cost_height = s.back_height;
    LOG_INFO("presenter: GDI draws a %ux%u picture in %lld ms, a Direct3D present took %lld", s.back_width,
             s.back_height, static_cast<long long>(s.gdi_cost_ms), static_cast<long long>(took));
  }
  const int64_t gdi_ms = s.gdi_cost_width == s.back_width && s.gdi_cost_height == s.back_height ? s.gdi_cost_ms : -1;
  if (!s.present_watch.note(took, slow_present_limit(gdi_ms, s.vsync))) return false;
  char why[128];
  if (gdi_ms >= 0) {
    std::snprintf(why, sizeof why, "Direct3D presents took %lld ms, the median of the last %zu, where GDI takes %lld ms",
                  static_cast<long long>(s.present_watch.median()), kSlowPresentWindow,
                  static_cast<long long>(gdi_ms));
  } else {
    std::snprintf(why, sizeof why, "Direct3D presents took %lld ms, the median of the last %zu",
                  static_cast<long long>(s.present_watch.median()), kSlowPresentWindow);
  }
  direct3d_unfit = kDirect3DSlowBefore;
  use_gdi(why);
  return true;
}

bool D3D11Presenter::check_seen() {
  D3D11PresenterImpl& s = *impl_;
  if (s.gdi || !s.swap_chain || s.seen_said) return false;
  if (!s.present_watch.full()) {
    if (!ready() || now() - s.last_present_at < kStillRetimeMs) return false;
    // Kept for GDI, which draws from memory: should this present hand the
    // window over, the picture must not wait for the next change to show.
    std::vector<uint8_t> last;
    uint32_t width = 0, height = 0;
    if (!snapshot(&last, &width, &height)) return false;
    const int64_t started = now();
    if (!render(s.picture_width, s.picture_height) || !timed_present(started)) return false;
    present_bgra(width, height, width * 4, last.data());
    return true;
  }
  const ScreenSeenCheck::Verdict verdict = s.seen_check.look(s.window, now_ms());
  if (verdict == ScreenSeenCheck::Verdict::Pending) return false;
  s.seen_said = true;
  if (verdict == ScreenSeenCheck::Verdict::Seen) {
    LOG_INFO("presenter: the swap chain's pictures show on the screen");
    return false;
  }
  if (verdict == ScreenSeenCheck::Verdict::Untold) {
    LOG_INFO("presenter: the screen never told whether the swap chain's pictures show; Direct3D stays");
    return false;
  }
  // The picture on show goes on in GDI at once: a still one may not come again.
  std::vector<uint8_t> last;
  uint32_t width = 0, height = 0;
  const bool kept = ready() && snapshot(&last, &width, &height);
  direct3d_unfit = kDirect3DUnseenBefore;
  use_gdi("the swap chain's pictures do not reach the screen");
  if (kept) present_bgra(width, height, width * 4, last.data());
  return true;
}

bool D3D11Presenter::gdi_render() {
  D3D11PresenterImpl& s = *impl_;
  GdiView view;
  view.back_width = s.back_width;
  view.back_height = s.back_height;
  view.zoom = s.zoom;
  view.pan_x = s.pan_x;
  view.pan_y = s.pan_y;
  view.crop_x = s.crop_x;
  view.crop_y = s.crop_y;
  view.crop_width = s.crop_width;
  view.crop_height = s.crop_height;
  view.cursor = s.draw_cursor && s.cursor_ready;
  view.cursor_x = s.cursor_x;
  view.cursor_y = s.cursor_y;
  return s.gdi_picture.draw(s.gdi_window ? s.gdi_window : s.window, view);
}

bool D3D11Presenter::gdi_present_texture(ID3D11Texture2D* texture, uint32_t slice, uint32_t width,
                                         uint32_t height) {
  D3D11PresenterImpl& s = *impl_;
  if (!s.device || !s.context) return false;
  const DXGI_FORMAT format = layer_->texture_format(texture);
  if (format != DXGI_FORMAT_NV12) {
    if (!gdi_format_warned.exchange(true))
      LOG_WARN("presenter: GDI cannot show a texture of format %d", static_cast<int>(format));
    return false;
  }
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  const uint32_t w = std::min(width, desc.Width) & ~1u;
  const uint32_t h = std::min(height, desc.Height) & ~1u;
  if (w < 2 || h < 2) return false;
  if (!s.gdi_readback || s.gdi_readback_width != desc.Width || s.gdi_readback_height != desc.Height) {
    s.gdi_readback.reset();
    s.gdi_readback_width = s.gdi_readback_height = 0;
    const D3D11_TEXTURE2D_DESC td =
        texture_desc(desc.Width, desc.Height, DXGI_FORMAT_NV12, 0, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
    if (FAILED(s.device->CreateTexture2D(&td, nullptr, s.gdi_readback.put()))) return false;
    s.gdi_readback_width = desc.Width;
    s.gdi_readback_height = desc.Height;
  }
  // Wine copies an NV12 texture whole but not by subresource.
  if (desc.ArraySize == 1 && desc.MipLevels == 1) {
    s.context->CopyResource(s.gdi_readback.get(), texture);
  } else {
    s.context->CopySubresourceRegion(s.gdi_readback.get(), 0, 0, 0, 0, texture,
                                     D3D11CalcSubresource(0, slice, desc.MipLevels), nullptr);
  }
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(s.context->Map(s.gdi_readback.get(), 0, D3D11_MAP_READ, 0, &mapped))) return false;
  // A mapped NV12 texture holds its chroma rows after all its luma rows.
  const uint8_t* luma = static_cast<const uint8_t*>(mapped.pData);
  const bool ok = s.gdi_picture.set_nv12_planes(luma, mapped.RowPitch, luma + size_t{mapped.RowPitch} * desc.Height,
                                                mapped.RowPitch, w, h);
  s.context->Unmap(s.gdi_readback.get(), 0);
  if (!ok) return false;
  s.nv12_mode = false;
  s.ayuv_mode = false;
  return render(w, h);
}

}  // namespace kelvaron
