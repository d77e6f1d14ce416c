// Grabbing pictures: the GPU path (grab_texture) and the CPU path (grab_cpu,
// with the cached picture that lets a pointer-only change go out without a
// new read-back).
#include <libyuv/scale_argb.h>

#include <cstring>

#include "core/base/Log.h"
#include "media/capture/DirtyRects.h"
#include "media/capture/DxgiCaptureImpl.h"
#include "media/gpu/GpuConvert.h"
#include "media/gpu/TextureDesc.h"

namespace kelvaron {

// Falls back to GetCursorPos when GetCursorInfo fails, and starts from -1,-1, the same value
// last_cursor has before the first grab. GetCursorInfo refuses the call unless cbSize is filled
// in.
POINT DxgiCaptureImpl::cursor_position() const {
  CURSORINFO info{};
  info.cbSize = sizeof info;
  if (GetCursorInfo(&info)) return info.ptScreenPos;
  POINT p{-1, -1};
  GetCursorPos(&p);
  return p;
}

// Works on the picture's own size beside the desktop rectangle, because the picture may have been
// scaled down before the pointer goes on. Nothing is drawn when locate_cursor finds no pointer to
// show.
void DxgiCaptureImpl::draw_pointer(CpuFrame* frame) {
  LocatedCursor located;
  if (locate_cursor(desktop, static_cast<int32_t>(frame->width), static_cast<int32_t>(frame->height), &located))
    kelvaron::draw_cursor(frame->data(), static_cast<int32_t>(frame->stride), 0, 0, located);
}

// Keeps the texture in the slot when size and format already match, so a steady stream of frames
// allocates nothing. Both bind flags are needed because these textures are drawn into by one pass
// and read by the next.
bool DxgiCaptureImpl::ensure_texture(ComPtr<ID3D11Texture2D>* slot, uint32_t w, uint32_t h, DXGI_FORMAT format) {
  if (*slot) {
    D3D11_TEXTURE2D_DESC d{};
    (*slot)->GetDesc(&d);
    if (d.Width == w && d.Height == h && d.Format == format) return true;
  }
  D3D11_TEXTURE2D_DESC desc = texture_desc(w, h, format, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
  return SUCCEEDED(device->CreateTexture2D(&desc, nullptr, slot->put()));
}

// Turns a 16-bit float frame into the BGRA8 target, which must already exist with the frame's
// size.
bool DxgiCaptureImpl::convert_hdr(ID3D11Texture2D* frame, ID3D11Texture2D* target) {
  D3D11_TEXTURE2D_DESC desc{};
  frame->GetDesc(&desc);
  ID3D11Texture2D* source = frame;
  // A shader can read only a texture made with the shader resource flag. A frame without it is
  // first copied into hdr_copy, which has the flag.
  if (!(desc.BindFlags & D3D11_BIND_SHADER_RESOURCE)) {
    if (!ensure_texture(&hdr_copy, desc.Width, desc.Height, desc.Format)) return false;
    context->CopyResource(hdr_copy.get(), frame);
    source = hdr_copy.get();
  }
  const int64_t now = clock();
  // The brightness query is limited to once in kWhiteLevelCheckMs: after a check at 10000 ms, a
  // frame at 12999 keeps the old value and one at 13000 asks again. duplicate() sets
  // last_white_check to 0, which forces a query on the first frame of a new duplication.
  if (last_white_check == 0 || now - last_white_check >= kWhiteLevelCheckMs) {
    last_white_check = now;
    const float white = sdr_white_level(output_name);
    if (white != sdr_white) {
      sdr_white = white;
      // A level of 1.0 stands for 80 nits, so 2.5 is logged as 200.
      LOG_INFO("hdr: SDR content brightness %.0f nits", static_cast<double>(white) * 80.0);
    }
  }
  return hdr.convert(device.get(), context.get(), source, target, sdr_white);
}

// Returns false in every case, so the grab methods can return its result directly.
bool DxgiCaptureImpl::handle_acquire_error(HRESULT hr) {
  // After either of these the duplication object is given up at once, since a lost one never
  // delivers again and has to be created anew. Other errors may pass, so they are only counted
  // until the limit.
  if (hr == DXGI_ERROR_ACCESS_LOST || hr == DXGI_ERROR_INVALID_CALL) {
    LOG_WARN("AcquireNextFrame %s 0x%08lx", hr == DXGI_ERROR_ACCESS_LOST ? "ACCESS_LOST" : "INVALID_CALL",
             static_cast<unsigned long>(hr));
    drop_duplication();
    return false;
  }
  ++failures;
  LOG_WARN("AcquireNextFrame 0x%08lx", static_cast<unsigned long>(hr));
  // With the duplication gone, both grab methods return false at their first check until
  // open_duplication succeeds again. A successful acquire sets the count back to 0, so scattered
  // errors do not add up.
  if (failures > kMaxFailedAcquires) {
    release_frame();
    duplication.reset();
  }
  return false;
}

// Hands out the last copied picture, turned upright and with the pointer on it where needed. It
// also serves timeouts, when texture still holds the previous frame. The pointer in out is
// borrowed: the textures stay owned by this object and a later grab may draw into them again.
bool DxgiCaptureImpl::present_texture(ID3D11Texture2D** out, uint32_t* width, uint32_t* height, bool* fresh) {
  if (!texture || texture_width == 0 || texture_height == 0) return false;
  ID3D11Texture2D* picture = texture.get();
  uint32_t w = texture_width, h = texture_height;
  bool rotated = false;
  if (rotation != DXGI_MODE_ROTATION_IDENTITY && rotation != DXGI_MODE_ROTATION_UNSPECIFIED) {
    ID3D11Texture2D* upright = nullptr;
    uint32_t rw = 0, rh = 0;
    // Rotation runs once per new image. For a timeout or a pointer-only update the rotator's last
    // target is still right and is used again, with its size read back from the texture.
    if (new_image) {
      upright = rotator.rotate(device.get(), context.get(), texture.get(), rotation, &rw, &rh);
    } else if (rotator.target()) {
      upright = rotator.target();
      D3D11_TEXTURE2D_DESC d{};
      upright->GetDesc(&d);
      rw = d.Width, rh = d.Height;
    }
    if (upright) {
      picture = upright;
      w = rw, h = rh;
      rotated = true;
      applied_rotation = DXGI_MODE_ROTATION_IDENTITY;
      // Cleared only after the rotation worked, so a failed one is tried again on the next call.
      new_image = false;
    } else {
      // The picture goes out as the output delivered it, and applied_rotation tells which turn is
      // still left in it.
      applied_rotation = rotation;
    }
  }
  if (draw_cursor) {
    RECT rect = desktop;
    // Keeps the desktop's origin but takes the upright picture's size, so that pointer and picture
    // share one scale. An origin of 1920,0 with a 1080x1920 picture gives 1920,0,3000,1920.
    if (rotated) rect = RECT{desktop.left, desktop.top, desktop.left + static_cast<LONG>(w), desktop.top + static_cast<LONG>(h)};
    bool moved = false;
    // The pointer is drawn after the rotation, so it is not turned with the picture. A null result
    // leaves the picture without a pointer rather than failing the grab.
    if (ID3D11Texture2D* with_pointer = cursor_overlay.draw(device.get(), context.get(), picture, rect, &moved)) {
      picture = with_pointer;
      // A pointer that moved makes the result new even when the screen below it stood still.
      if (moved && fresh) *fresh = true;
    }
  }
  *out = picture;
  *width = w;
  *height = h;
  return true;
}

// Copies a new frame into texture and lets present_texture finish it. The copy is needed because
// the acquired surface may not be used after ReleaseFrame.
bool DxgiCaptureImpl::grab_texture(ID3D11Texture2D** out, uint32_t* width, uint32_t* height, uint32_t timeout_ms,
                                   bool* fresh) {
  if (!duplication || !out || !width || !height) return false;
  if (fresh) *fresh = false;
  // The previous frame has to be given back first, or AcquireNextFrame fails with
  // DXGI_ERROR_INVALID_CALL.
  release_frame();
  DXGI_OUTDUPL_FRAME_INFO info{};
  ComPtr<IDXGIResource> resource;
  const HRESULT hr = duplication->AcquireNextFrame(timeout_ms ? timeout_ms : 1, &info, resource.put());
  if (hr == DXGI_ERROR_WAIT_TIMEOUT) return present_texture(out, width, height, fresh);
  if (FAILED(hr)) return handle_acquire_error(hr);
  failures = 0;
  frame_held = true;
  bool ok = true;
  // Both values at zero mean that only the pointer changed. The copy is then skipped and texture
  // keeps the last screen image.
  if (info.LastPresentTime.QuadPart != 0 || info.AccumulatedFrames != 0) {
    ComPtr<ID3D11Texture2D> frame;
    if (!resource || FAILED(resource->QueryInterface(IID_ID3D11Texture2D, frame.put_void()))) {
      release_frame();
      return false;
    }
    D3D11_TEXTURE2D_DESC desc{};
    frame->GetDesc(&desc);
    const bool hdr_frame = hdr_mode && desc.Format == DXGI_FORMAT_R16G16B16A16_FLOAT;
    // The converted picture is BGRA8, while an unconverted one keeps the frame's format because
    // CopyResource needs matching formats.
    const DXGI_FORMAT format = hdr_frame ? DXGI_FORMAT_B8G8R8A8_UNORM : desc.Format;
    if (!texture || texture_width != desc.Width || texture_height != desc.Height) {
      if (!ensure_texture(&texture, desc.Width, desc.Height, format)) {
        LOG_WARN("CreateTexture2D gpu failed");
        texture.reset();
        // A size of zero makes present_texture refuse until a later frame has created the texture.
        texture_width = texture_height = 0;
        release_frame();
        return false;
      }
      texture_width = desc.Width;
      texture_height = desc.Height;
    }
    if (hdr_frame) {
      ok = convert_hdr(frame.get(), texture.get());
    } else {
      context->CopyResource(texture.get(), frame.get());
    }
    new_image = true;
    if (fresh) *fresh = true;
  }
  if (ok) ok = present_texture(out, width, height, fresh);
  release_frame();
  return ok;
}

// Adds the areas this frame changed to the region, and falls back to the whole picture whenever
// they can't be read. It must run while the frame is held, because the move and dirty lists belong
// to the acquired frame.
void DxgiCaptureImpl::collect_dirty(const DXGI_OUTDUPL_FRAME_INFO& info, DirtyRegion* region, int32_t w, int32_t h) {
  if (region->whole) return;
  if (info.TotalMetadataBufferSize == 0) {
    // A present without metadata gives no hint where the change was, so everything counts as
    // changed. Without a present there is nothing to add.
    if (info.LastPresentTime.QuadPart != 0) {
      region->whole = true;
      region->rects.clear();
    }
    return;
  }
  metadata.resize(info.TotalMetadataBufferSize);
  DirtyRegion found;
  found.whole = false;
  UINT used = 0;
  if (FAILED(duplication->GetFrameMoveRects(static_cast<UINT>(metadata.size()),
                                            reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(metadata.data()), &used))) {
    region->whole = true;
    region->rects.clear();
    return;
  }
  const auto* moves = reinterpret_cast<const DXGI_OUTDUPL_MOVE_RECT*>(metadata.data());
  // used is in bytes, and a move entry is a source point of 8 bytes plus a rectangle of 16, so 48
  // bytes are two moves. The destination is where the pixels of the new picture differ.
  for (UINT i = 0; i < used / sizeof(DXGI_OUTDUPL_MOVE_RECT); ++i) found.rects.push_back(moves[i].DestinationRect);
  merge_dirty(*region, found, w, h);
  // The moves are merged already and must not be merged again with the dirty rectangles. Their
  // values were copied out, so the metadata buffer can be filled a second time.
  found.rects.clear();
  if (FAILED(duplication->GetFrameDirtyRects(static_cast<UINT>(metadata.size()),
                                             reinterpret_cast<RECT*>(metadata.data()), &used))) {
    region->whole = true;
    region->rects.clear();
    return;
  }
  const auto* rects = reinterpret_cast<const RECT*>(metadata.data());
  for (UINT i = 0; i < used / sizeof(RECT); ++i) found.rects.push_back(rects[i]);
  merge_dirty(*region, found, w, h);
}

// Sends the cached picture again when the screen has no new image. It fails until grab_cpu has
// read back a first picture.
bool DxgiCaptureImpl::redeliver(CpuFrame* frame) {
  if (cached.pixels.empty()) return false;
  const POINT pointer = cursor_position();
  const bool moved = pointer.x != last_cursor.x || pointer.y != last_cursor.y;
  frame->width = cached.width;
  frame->height = cached.height;
  frame->stride = cached.stride;
  // A copy, so that the pointer is drawn into the caller's pixels and the cached ones stay without
  // it. Otherwise old pointers would pile up in the cache.
  frame->pixels = cached.pixels;
  frame->dirty.rects.clear();
  frame->dirty.whole = false;
  if (draw_cursor) {
    // A resting pointer on a still screen is not a lost capture: the same
    // picture goes out again with nothing marked changed.
    draw_pointer(frame);
    if (moved) {
      // The pointer left one place and appeared in another, so the whole picture is marked instead
      // of working out both spots.
      frame->dirty.whole = true;
      last_cursor = pointer;
    }
  }
  return true;
}

bool DxgiCaptureImpl::grab_cpu(CpuFrame* frame, uint32_t max_side) {
  if (!frame) return false;
  const int64_t now = clock();
  // gdi_fallback sets the first retry 2000 ms ahead. Later gaps are 2000, 4000, 8000 and then
  // 16000 ms, where doubling stops because 16000 is no longer below the maximum. The display is
  // chosen again first, as its place or adapter may have changed meanwhile.
  if (gdi_mode && !all_displays && now >= next_retry) {
    next_retry = now + retry_interval;
    if (retry_interval < kDuplicationRetryMaxMs) retry_interval *= 2;
    choose_display(display_id);
    if (open_duplication()) {
      LOG_INFO("DXGI capture back from GDI %dx%d", static_cast<int>(desktop.right - desktop.left),
               static_cast<int>(desktop.bottom - desktop.top));
    }
  }
  // Tested again rather than joined by an else: a successful retry has cleared gdi_mode, and this
  // same call then goes on with the duplication.
  if (gdi_mode) {
    if (!gdi.grab(desktop, max_side, frame)) return false;
    failures = 0;
    // The pointer may go straight into the GDI surface, since the next BitBlt into it overwrites
    // the full area.
    if (draw_cursor) draw_pointer(frame);
    last_cursor = cursor_position();
    return true;
  }
  if (!duplication) return false;
  // Duplication fills the picture's own buffer: a GDI surface it held is let go.
  frame->surface.reset();
  release_frame();
  DXGI_OUTDUPL_FRAME_INFO info{};
  ComPtr<IDXGIResource> resource;
  const HRESULT hr = duplication->AcquireNextFrame(1, &info, resource.put());
  if (hr == DXGI_ERROR_WAIT_TIMEOUT) return redeliver(frame);
  if (FAILED(hr)) return handle_acquire_error(hr);
  failures = 0;
  frame_held = true;
  if (info.LastPresentTime.QuadPart == 0 && info.AccumulatedFrames == 0) {
    release_frame();
    return redeliver(frame);
  }
  ComPtr<ID3D11Texture2D> acquired;
  if (!resource || FAILED(resource->QueryInterface(IID_ID3D11Texture2D, acquired.put_void()))) {
    release_frame();
    return false;
  }
  ID3D11Texture2D* picture = acquired.get();
  D3D11_TEXTURE2D_DESC desc{};
  picture->GetDesc(&desc);
  // Conversion comes before rotation and read-back, so the steps below deal with BGRA8 at four
  // bytes per pixel.
  if (hdr_mode && desc.Format == DXGI_FORMAT_R16G16B16A16_FLOAT) {
    if (!ensure_texture(&hdr_bgra, desc.Width, desc.Height, DXGI_FORMAT_B8G8R8A8_UNORM) ||
        !convert_hdr(picture, hdr_bgra.get())) {
      release_frame();
      return false;
    }
    picture = hdr_bgra.get();
  }
  bool rotated = false;
  if (rotation != DXGI_MODE_ROTATION_IDENTITY && rotation != DXGI_MODE_ROTATION_UNSPECIFIED) {
    uint32_t rw = 0, rh = 0;
    if (ID3D11Texture2D* upright = rotator.rotate(device.get(), context.get(), picture, rotation, &rw, &rh)) {
      picture = upright;
      rotated = true;
    }
    applied_rotation = rotated ? static_cast<uint32_t>(DXGI_MODE_ROTATION_IDENTITY) : rotation;
  }
  // Read again because conversion changes the format and rotation can swap the sides, and the
  // staging texture must match the picture that is really copied.
  picture->GetDesc(&desc);
  if (!staging || staging_width != desc.Width || staging_height != desc.Height) {
    // CopyResource needs the same size and format, so the description is taken over. A staging
    // texture allows no bind flags, hence they are cleared.
    D3D11_TEXTURE2D_DESC sd = desc;
    sd.Usage = D3D11_USAGE_STAGING;
    sd.BindFlags = 0;
    sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    sd.MiscFlags = 0;
    sd.MipLevels = 1;
    sd.ArraySize = 1;
    const HRESULT created = device->CreateTexture2D(&sd, nullptr, staging.put());
    if (FAILED(created)) {
      LOG_ERROR("CreateTexture2D staging 0x%08lx", static_cast<unsigned long>(created));
      staging.reset();
      staging_width = staging_height = 0;
      release_frame();
      return false;
    }
    staging_width = desc.Width;
    staging_height = desc.Height;
  }
  context->CopyResource(staging.get(), picture);

  DirtyRegion region;
  region.whole = false;
  // The system reports changes in the unrotated frame's coordinates, which do not fit an upright
  // picture. A first picture or a new size has nothing to compare with either.
  if (cached.pixels.empty() || desc.Width != last_width || desc.Height != last_height || rotated) {
    region.whole = true;
    last_width = desc.Width;
    last_height = desc.Height;
  } else {
    collect_dirty(info, &region, static_cast<int32_t>(desc.Width), static_cast<int32_t>(desc.Height));
  }

  D3D11_MAPPED_SUBRESOURCE mapped{};
  // Map waits until the GPU has finished the copy queued above.
  if (FAILED(context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped))) {
    release_frame();
    return false;
  }
  uint32_t tw = desc.Width, th = desc.Height;
  // Here a max_side of 0 means no limit.
  if (max_side) fit_picture(desc.Width, desc.Height, max_side, &tw, &th);
  if (tw != desc.Width || th != desc.Height) {
    frame->width = tw;
    frame->height = th;
    frame->stride = tw * 4;
    frame->pixels.resize(static_cast<size_t>(tw) * th * 4);
    // The source step is RowPitch, as the driver may pad its rows; the scaled rows are packed at
    // tw * 4 bytes.
    libyuv::ARGBScale(static_cast<const uint8_t*>(mapped.pData), static_cast<int>(mapped.RowPitch),
                      static_cast<int>(desc.Width), static_cast<int>(desc.Height), frame->pixels.data(),
                      static_cast<int>(tw) * 4, static_cast<int>(tw), static_cast<int>(th), libyuv::kFilterBox);
    // The rectangles were collected at full size and have to follow the picture to its new one.
    scale_dirty(region, desc.Width, desc.Height, tw, th);
  } else {
    frame->width = desc.Width;
    frame->height = desc.Height;
    // The padding is copied along: 1366 pixels need 5464 bytes, but the pitch may be larger.
    // Readers must step by stride, not by width * 4.
    frame->stride = mapped.RowPitch;
    const size_t bytes = static_cast<size_t>(mapped.RowPitch) * desc.Height;
    frame->pixels.assign(static_cast<const uint8_t*>(mapped.pData), static_cast<const uint8_t*>(mapped.pData) + bytes);
  }
  context->Unmap(staging.get(), 0);
  frame->dirty = region;
  if (draw_cursor) {
    // Cached before the pointer is drawn, so that redeliver can put it at a new place on an
    // unmarked picture.
    cached = *frame;
    draw_pointer(frame);
    // The old pointer's place has to be refreshed too, and the collected rectangles do not cover
    // it.
    frame->dirty.whole = true;
    frame->dirty.rects.clear();
  } else {
    cached.width = frame->width;
    cached.height = frame->height;
    cached.stride = frame->stride;
    cached.pixels = frame->pixels;
    cached.dirty = DirtyRegion{};
    cached.dirty.whole = false;
  }
  // The position redeliver compares with to tell whether the pointer moved since this picture.
  last_cursor = cursor_position();
  release_frame();
  return true;
}

}  // namespace kelvaron
