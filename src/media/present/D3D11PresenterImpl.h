// The state of one attachment of the presenter: device, swap chain, picture
// textures and views, cursor, and what the last draw used. Re-attaching
// replaces the whole object.
//
// Threads: the session engine's thread, like the presenter that owns it.
#pragma once

#include <d3d11.h>
#include <dxgi1_2.h>

#include <atomic>
#include <cstdint>

#include "media/gpu/ComPtr.h"
#include "media/gpu/PresentPipeline.h"
#include "media/present/GdiPicture.h"
#include "media/present/ScreenSeenCheck.h"
#include "media/present/SlowPresentWatch.h"

namespace kelvaron {

// Why Direct3D proved unfit in this process, null while it has not: its
// presents were slower than GDI (a device that renders on the processor
// behind a graphics card's name), or its pictures never reached the screen.
// Later presenters draw with GDI from the start and never put a swap chain
// on their window.
inline constexpr char kDirect3DSlowBefore[] = "Direct3D presents were slow in this process before";
inline constexpr char kDirect3DUnseenBefore[] = "swap chains' pictures did not reach the screen in this process before";
inline std::atomic<const char*> direct3d_unfit{nullptr};

struct D3D11PresenterImpl {
  HWND window = nullptr;
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<IDXGISwapChain> swap_chain;
  ComPtr<ID3D11Texture2D> memory_texture;  // BGRA pictures from memory
  uint32_t memory_width = 0;
  uint32_t memory_height = 0;
  ComPtr<ID3D11Texture2D> vp_texture;  // video-processor output
  uint32_t vp_width = 0;
  uint32_t vp_height = 0;
  VideoProcessor processor;
  ComPtr<ID3D11ShaderResourceView> bgra_view;
  bool bgra_view_is_vp = false;
  ComPtr<ID3D11RenderTargetView> target_view;
  PresentPipeline pipeline;
  ComPtr<ID3D11ShaderResourceView> luma_view;
  ComPtr<ID3D11ShaderResourceView> chroma_view;
  ComPtr<ID3D11Texture2D> nv12_view_texture;
  bool nv12_mode = false;
  bool nv12_direct_refused = false;
  ComPtr<ID3D11Texture2D> ayuv_texture;
  ComPtr<ID3D11ShaderResourceView> ayuv_view;
  uint32_t ayuv_width = 0;
  uint32_t ayuv_height = 0;
  bool ayuv_mode = false;
  bool ayuv_direct_refused = false;
  ComPtr<ID3D11Texture2D> nv12_staging;
  ComPtr<ID3D11Texture2D> nv12_upload;
  uint32_t nv12_upload_width = 0;
  uint32_t nv12_upload_height = 0;
  ComPtr<ID3D11Texture2D> region_target;  // where a part of the picture is drawn to be read back
  ComPtr<ID3D11RenderTargetView> region_view;
  uint32_t region_width = 0;
  uint32_t region_height = 0;
  ComPtr<ID3D11Texture2D> cursor_texture;
  ComPtr<ID3D11ShaderResourceView> cursor_view;
  uint32_t cursor_width = 0;
  uint32_t cursor_height = 0;
  int32_t hot_x = 0;
  int32_t hot_y = 0;
  int32_t cursor_x = 0;
  int32_t cursor_y = 0;
  bool cursor_ready = false;
  bool draw_cursor = false;
  uint32_t picture_width = 0;
  uint32_t picture_height = 0;
  uint32_t back_width = 0;
  uint32_t back_height = 0;
  bool shaded = false;
  bool tearing = false;
  bool vsync = false;
  bool warp = false;
  UINT swap_flags = 0;
  float zoom = 0;
  float pan_x = 0;
  float pan_y = 0;
  float valid_x = 1;
  float valid_y = 1;
  float crop_x = 0;
  float crop_y = 0;
  float crop_width = 1;
  float crop_height = 1;
  uint32_t texture_width = 1;
  uint32_t texture_height = 1;
  float sharpen = 0;
  CropConstants uploaded;  // equals the buffer's initial contents
  bool device_lost = false;
  ComPtr<ID3D11Texture2D> nv12_copy;
  uint32_t nv12_copy_width = 0;
  uint32_t nv12_copy_height = 0;
  // Drawing with GDI rather than Direct3D: the device renders in software,
  // or its presents stayed slow. The swap chain is gone then; the device
  // stays for the decoder, the extra views and read-backs.
  bool gdi = false;
  // Where GDI draws: the window, or the parent of a presenter's surface that
  // GDI took over (media/present/SurfaceWindow.h).
  HWND gdi_window = nullptr;
  GdiPicture gdi_picture;
  SlowPresentWatch present_watch;
  ScreenSeenCheck seen_check;
  bool seen_said = false;  // the check's answer was acted on
  int64_t last_present_at = 0;  // when a present was last timed (the presenter's clock)
  // What GDI takes to draw a picture of the window's size (ms, -1 not
  // known), measured once Direct3D looks slow, for the size it was taken at.
  int64_t gdi_cost_ms = -1;
  uint32_t gdi_cost_width = 0;
  uint32_t gdi_cost_height = 0;
  ComPtr<ID3D11Texture2D> gdi_readback;  // decoder slices read back for GDI
  uint32_t gdi_readback_width = 0;
  uint32_t gdi_readback_height = 0;

  // Releases every object in reverse order of the members above.
  void release();
};

}  // namespace kelvaron
