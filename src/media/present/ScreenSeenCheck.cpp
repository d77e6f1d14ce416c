/*
 * Judges whether presented pictures reach the screen by comparing sampled pixels. note_frame
 * copies five back-buffer pixels into a ring of recent pictures; look reads the matching screen
 * pixels through GDI and has look_says weigh them against the whole ring. Both take their points
 * from seen_points, so index i means the same spot on either side. look does nothing until a
 * picture is noted, and once the verdict leaves Pending both return early.
 */
#include "media/present/ScreenSeenCheck.h"

#include <d3d11.h>

#include <cstdlib>

#include "media/gpu/TextureDesc.h"

namespace kelvaron {
namespace {

bool close_to(const SeenColour& a, const SeenColour& b) {
  // One channel too far apart is enough to fail: 100 against 112 passes, 100 against 113 does not.
  for (size_t c = 0; c < a.size(); ++c)
    if (std::abs(int{a[c]} - int{b[c]}) > kSeenTolerance) return false;
  return true;
}

bool black(const SeenColour& c) {
  return c[0] < kSeenBlackBelow && c[1] < kSeenBlackBelow && c[2] < kSeenBlackBelow;
}

}  // namespace

LookSays look_says(const SeenLook& look, const SeenFrame* frames, size_t count) {
  bool told = false;
  for (size_t f = 0; f < count; ++f) {
    // Counted afresh for each frame, since a point can be black in one picture and telling in the
    // next.
    size_t telling = 0;
    size_t same = 0;
    for (size_t p = 0; p < kSeenPoints; ++p) {
      if (!look.visible[p] || black(frames[f].colours[p])) continue;
      ++telling;
      if (close_to(look.colours[p], frames[f].colours[p])) ++same;
    }
    // A strict majority: 3 of 5 or 3 of 4 telling points settle it, 2 of 4 do not.
    if (telling > 0 && same * 2 > telling) return LookSays::Shows;
    told = told || telling > 0;
  }
  return told ? LookSays::Differs : LookSays::Nothing;
}

std::array<POINT, kSeenPoints> seen_points(uint32_t width, uint32_t height) {
  const LONG w = static_cast<LONG>(width);
  const LONG h = static_cast<LONG>(height);
  return {POINT{w / 2, h / 2}, POINT{w / 4, h / 4}, POINT{w * 3 / 4, h / 4}, POINT{w / 4, h * 3 / 4},
          POINT{w * 3 / 4, h * 3 / 4}};
}

void ScreenSeenCheck::note_frame(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* back,
                                 uint32_t width, uint32_t height, int64_t now) {
  // From 4 pixels up the quarter and middle points stay distinct: 1, 2 and 3 at width 4.
  if (decided() || !device || !context || !back || width < 4 || height < 4) return;
  // Attempts that fail further down count too, so a device that cannot copy also ends in Untold.
  if (++noted_ > kSeenGiveUpFrames) {
    verdict_ = Verdict::Untold;
    staging_.reset();
    return;
  }
  if (!staging_) {
    // CopySubresourceRegion converts nothing, so the back buffer must be of the same B8G8R8A8
    // format family.
    D3D11_TEXTURE2D_DESC td = texture_desc(static_cast<uint32_t>(kSeenPoints), 1, DXGI_FORMAT_B8G8R8A8_UNORM, 0,
                                           D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
    if (FAILED(device->CreateTexture2D(&td, nullptr, staging_.put()))) return;
  }
  ID3D11Texture2D* staging = staging_.get();
  const std::array<POINT, kSeenPoints> points = seen_points(width, height);
  for (size_t i = 0; i < kSeenPoints; ++i) {
    const D3D11_BOX box{static_cast<UINT>(points[i].x), static_cast<UINT>(points[i].y), 0,
                        static_cast<UINT>(points[i].x) + 1, static_cast<UINT>(points[i].y) + 1, 1};
    context->CopySubresourceRegion(staging, 0, static_cast<UINT>(i), 0, 0, back, 0, &box);
  }
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // Map without a do-not-wait flag blocks until the device has finished the copies.
  if (FAILED(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped))) return;
  if (width != width_ || height != height_) {
    // Other points: the older pictures say nothing about them.
    count_ = 0;
    next_ = 0;
    width_ = width;
    height_ = height;
  }
  SeenFrame& frame = frames_[next_];
  const uint8_t* bgra = static_cast<const uint8_t*>(mapped.pData);
  for (size_t i = 0; i < kSeenPoints; ++i) frame.colours[i] = {bgra[i * 4 + 2], bgra[i * 4 + 1], bgra[i * 4]};
  context->Unmap(staging, 0);
  frame.at = now;
  next_ = (next_ + 1) % kSeenFrames;
  if (count_ < kSeenFrames) ++count_;
  if (first_at_ == 0) first_at_ = now;
}

ScreenSeenCheck::Verdict ScreenSeenCheck::look(HWND window, int64_t now) {
  if (decided() || count_ == 0 || !window) return verdict_;
  if (now - last_look_at_ < kSeenLookEveryMs) return verdict_;
  // The screen may show any of the last few pictures: each look takes them
  // all, so pictures coming faster than the looks still settle it.
  if (now - first_at_ < kSeenSettleMs) return verdict_;
  // A window out of sight shows nothing, and says nothing about the swap chain.
  if (!IsWindowVisible(window) || IsIconic(GetAncestor(window, GA_ROOT))) return verdict_;
  RECT client{};
  GetClientRect(window, &client);
  if (client.right <= 0 || client.bottom <= 0) return verdict_;
  // Stamped only after the visibility checks, so a hidden window does not use up a look.
  last_look_at_ = now;
  SeenLook seen;
  const std::array<POINT, kSeenPoints> points = seen_points(width_, height_);
  HDC screen = GetDC(nullptr);
  if (!screen) return verdict_;
  const HWND parent = GetParent(window);
  // With a 1920 wide back buffer in a 1280 wide client area, x 960 is looked up at 640.
  for (size_t i = 0; i < kSeenPoints; ++i) {
    // The back buffer stretches over the client area.
    POINT at{MulDiv(points[i].x, client.right, static_cast<int>(width_)),
             MulDiv(points[i].y, client.bottom, static_cast<int>(height_))};
    ClientToScreen(window, &at);
    const HWND there = WindowFromPoint(at);
    // The parent counts as well, because a surface that passes input through can make the hit test
    // answer with its parent.
    if (there != window && (!parent || there != parent)) continue;
    const COLORREF c = GetPixel(screen, at.x, at.y);
    if (c == CLR_INVALID) continue;
    seen.visible[i] = true;
    seen.colours[i] = {GetRValue(c), GetGValue(c), GetBValue(c)};
  }
  ReleaseDC(nullptr, screen);
  // The ring fills from slot 0, so the first count_ entries are valid even before it is full.
  const LookSays says = look_says(seen, frames_.data(), count_);
  if (says == LookSays::Shows) {
    verdict_ = Verdict::Seen;
    staging_.reset();
  } else if (says == LookSays::Differs && ++unseen_looks_ >= kSeenUnseenLooks && now - first_at_ >= kSeenUnseenMs) {
    // Looks at 60, 210, 360 and 510 ms could make four, so at that pace the 1000 ms bound decides.
    verdict_ = Verdict::Unseen;
    staging_.reset();
  }
  return verdict_;
}

}  // namespace kelvaron
