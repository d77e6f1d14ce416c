/*
 * Draws the mouse pointer into a copy of a GPU frame, so the source texture stays untouched. The
 * frame is copied to the overlay texture, the patch under the pointer goes on to a staging texture
 * the CPU can map, draw_cursor paints there, and the patch is copied back. Both textures are kept
 * between calls and replaced when the needed size no longer fits; reset drops them together with
 * the remembered pointer position.
 */
#include <d3d11.h>

#include "media/capture/CursorCapture.h"
#include "media/gpu/TextureDesc.h"

namespace kelvaron {
namespace {

template <typename T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

}  // namespace

void CursorOverlay::reset() {
  release(overlay_);
  release(staging_);
  overlay_width_ = overlay_height_ = staging_width_ = staging_height_ = 0;
  last_screen_ = POINT{-1, -1};
}

ID3D11Texture2D* CursorOverlay::draw(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* source,
                                     const RECT& rect, bool* moved) {
  if (moved) *moved = false;
  if (!device || !context || !source) return nullptr;
  D3D11_TEXTURE2D_DESC desc{};
  source->GetDesc(&desc);
  if (!overlay_ || overlay_width_ != desc.Width || overlay_height_ != desc.Height) {
    release(overlay_);
    D3D11_TEXTURE2D_DESC od =
        texture_desc(desc.Width, desc.Height, desc.Format, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
    if (FAILED(device->CreateTexture2D(&od, nullptr, &overlay_))) {
      overlay_ = nullptr;
      overlay_width_ = overlay_height_ = 0;
      return nullptr;
    }
    overlay_width_ = desc.Width;
    overlay_height_ = desc.Height;
  }
  context->CopyResource(overlay_, source);

  LocatedCursor c;
  // Without a pointer to draw, the plain copy is still a valid picture; the remembered position
  // stays as it was.
  if (!locate_cursor(rect, static_cast<int32_t>(desc.Width), static_cast<int32_t>(desc.Height), &c)) return overlay_;
  const uint32_t dw = static_cast<uint32_t>(c.draw_width);
  const uint32_t dh = static_cast<uint32_t>(c.draw_height);
  // The staging texture only grows, per side: after a 32x32 patch, a 48x16 one makes it 48x32. It
  // may therefore exceed the patch, so the copies below use explicit boxes.
  if (!staging_ || staging_width_ < dw || staging_height_ < dh) {
    release(staging_);
    D3D11_TEXTURE2D_DESC sd = texture_desc(std::max(dw, staging_width_), std::max(dh, staging_height_), desc.Format, 0,
                                           D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE);
    if (FAILED(device->CreateTexture2D(&sd, nullptr, &staging_))) {
      staging_ = nullptr;
      staging_width_ = staging_height_ = 0;
      return overlay_;
    }
    staging_width_ = sd.Width;
    staging_height_ = sd.Height;
  }
  D3D11_BOX box{static_cast<UINT>(c.clip_x), static_cast<UINT>(c.clip_y), 0,
                static_cast<UINT>(c.clip_x) + dw, static_cast<UINT>(c.clip_y) + dh, 1};
  context->CopySubresourceRegion(staging_, 0, 0, 0, 0, overlay_, 0, &box);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // Map waits for the copy above to finish. Rows are RowPitch bytes apart, which can be more than
  // width x 4, and the first mapped pixel stands for picture position (clip_x, clip_y).
  if (SUCCEEDED(context->Map(staging_, 0, D3D11_MAP_READ_WRITE, 0, &mapped))) {
    draw_cursor(static_cast<uint8_t*>(mapped.pData), static_cast<int32_t>(mapped.RowPitch), c.clip_x, c.clip_y, c);
    context->Unmap(staging_, 0);
    D3D11_BOX back{0, 0, 0, dw, dh, 1};
    context->CopySubresourceRegion(overlay_, 0, static_cast<UINT>(c.clip_x), static_cast<UINT>(c.clip_y), 0, staging_,
                                   0, &back);
  }
  // Compares desktop positions, so a new pointer shape at the same place does not count as moved.
  if (c.screen.x != last_screen_.x || c.screen.y != last_screen_.y) {
    if (moved) *moved = true;
    last_screen_ = c.screen;
  }
  return overlay_;
}

}  // namespace kelvaron
