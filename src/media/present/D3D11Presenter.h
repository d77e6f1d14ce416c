// Shows the controller's decoded pictures in a Direct3D 11 swap chain on the
// session's video window: BGRA or NV12 bytes, NV12 or AYUV decoder texture
// slices; letterboxed with optional zoom and pan, cropped for extra views,
// optionally sharpened, with the host's cursor drawn over it, and read back
// for screenshots. It owns the device the controller also decodes on.
//
// Where Direct3D renders in software (a WARP or basic render device, an
// adapter named for a CPU rasteriser, or presents that stay slow against the
// fixed limit or against what GDI takes, as under Wine with no graphics
// card) the pictures are drawn with GDI instead (GdiPicture), without
// sharpening; the log says which road runs and why.
//
// Threads: every operation runs on the session engine's thread; no locks.
// The swap chain's window belongs to the UI thread.
#pragma once

#include <d3d11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "media/present/D3D11PresenterImpl.h"

namespace kelvaron {

constexpr uint32_t kCursorMaxSide = 256;
constexpr float kCropMin = 0.01f;

class D3D11Presenter {
 public:
  static std::unique_ptr<D3D11Presenter> create();
  D3D11Presenter();
  ~D3D11Presenter();
  D3D11Presenter(const D3D11Presenter&) = delete;
  D3D11Presenter& operator=(const D3D11Presenter&) = delete;

  // Own device and swap chain on the window (hardware, else WARP).
  bool attach(HWND window, bool force_software);
  // A swap chain on the window for a device made elsewhere (extra views).
  bool attach_shared(HWND window, ID3D11Device* device);
  // True without touching the swap chain for no chain, a zero side or the
  // current size; false (old buffers kept) when ResizeBuffers fails.
  bool resize(uint32_t width, uint32_t height);
  // While it is not known whether Direct3D suits the window: until
  // kSlowPresentWindow presents are timed, presents the picture on show
  // again at most every kStillRetimeMs (a still picture presents nothing
  // more, and slow presents would keep the window as long as it stays
  // still); then, presents being fast, looks whether the swap chain's
  // pictures reach the screen (ScreenSeenCheck). The look reads the screen
  // through GDI, which under Wine can deadlock libX11 against an OpenGL
  // call that meets an X error on another thread, so slow presents settle
  // it first wherever they can. The caller asks often. True when GDI took
  // the window over, the picture on show drawn there.
  bool check_seen();
  bool ready() const;
  bool render(uint32_t picture_width, uint32_t picture_height);
  bool present_bgra(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* bytes);
  bool present_nv12(const uint8_t* bytes, uint32_t stride, uint32_t width, uint32_t height);
  bool present_texture(ID3D11Texture2D* texture, uint32_t slice, uint32_t width, uint32_t height);
  // The AYUV direct path of present_texture: false (and the video processor
  // from then on) when the copy texture cannot be made.
  bool present_ayuv(ID3D11Texture2D* texture, uint32_t slice, uint32_t width, uint32_t height);
  void set_crop(float x, float y, float width, float height);
  void clear();
  void set_cursor_image(const uint8_t* bgra, uint32_t width, uint32_t height, int32_t hot_x, int32_t hot_y);
  // The current picture as BGRA at picture size, alpha 255.
  bool snapshot(std::vector<uint8_t>* bytes, uint32_t* width, uint32_t* height);
  // The part of the current picture `width` x `height` from (x, y), as BGRA
  // rows of width x 4 bytes, alpha 255; false when it does not lie wholly
  // inside the picture.
  bool snapshot_region(uint32_t x, uint32_t y, uint32_t width, uint32_t height, std::vector<uint8_t>* bytes);
  // The same part, the size of `staging` (a BGRA staging texture of this
  // device), copied into it without waiting: the caller maps it, later if
  // it would rather not stall on the drawing. Alpha as the picture has it.
  bool copy_region(uint32_t x, uint32_t y, ID3D11Texture2D* staging);
  void set_vsync(bool on);
  void release();
  // A fresh implementation object keeping only the vsync choice.
  void renew();

  void set_view(float zoom, float pan_x, float pan_y);
  void set_sharpen(float strength) { impl_->sharpen = strength; }
  void set_cursor_position(int32_t x, int32_t y) {
    impl_->cursor_x = x;
    impl_->cursor_y = y;
  }
  void set_draw_cursor(bool on) { impl_->draw_cursor = on; }
  void set_cursor_ready(bool on) { impl_->cursor_ready = on && (impl_->cursor_view || impl_->gdi_picture.has_cursor()); }
  // Video processor and copy textures go through this layer (tests stand in).
  void set_video_layer(VideoLayer* layer);
  // The clock that times presents (milliseconds; now_ms unless replaced).
  void set_clock(int64_t (*clock)());
  // What tells the time GDI takes for a picture of a size, on the clock it is
  // handed (measure_gdi_draw_ms unless replaced).
  using GdiProbe = int64_t (*)(uint32_t width, uint32_t height, int64_t (*clock)());
  void set_gdi_probe(GdiProbe probe);

  ID3D11Device* device() const { return impl_->device.get(); }
  bool warp() const { return impl_->warp; }
  // Pictures are drawn with GDI (see above).
  bool gdi() const { return impl_->gdi; }
  bool device_lost() const { return impl_->device_lost; }
  bool shaded() const { return impl_->shaded; }
  bool tearing() const { return impl_->tearing; }
  bool nv12_mode() const { return impl_->nv12_mode; }
  bool ayuv_mode() const { return impl_->ayuv_mode; }
  uint32_t picture_width() const { return impl_->picture_width; }
  uint32_t picture_height() const { return impl_->picture_height; }
  uint32_t back_width() const { return impl_->back_width; }
  uint32_t back_height() const { return impl_->back_height; }
  const D3D11PresenterImpl& state() const { return *impl_; }

 private:
  bool make_target_view();
  bool region_fits(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const;
  void update_constants(bool plain);
  void bind_picture();
  void draw_cursor(uint32_t picture_width, uint32_t picture_height, const D3D11_VIEWPORT& viewport);
  void present_back_buffer();
  ID3D11Texture2D* bindable_nv12(ID3D11Texture2D* texture, uint32_t slice);
  bool make_nv12_views(ID3D11Texture2D* texture);
  bool present_via_processor(ID3D11Texture2D* texture, uint32_t slice, uint32_t width, uint32_t height);
  // Leaves Direct3D drawing for GDI: the swap chain and picture textures go.
  void use_gdi(const char* why);
  // Times a Direct3D intake that began at `started`; true when GDI took over.
  bool timed_present(int64_t started);
  bool gdi_render();
  int64_t now() const;
  // present_texture without the timing (present_nv12 times itself).
  bool show_texture(ID3D11Texture2D* texture, uint32_t slice, uint32_t width, uint32_t height);
  bool gdi_present_texture(ID3D11Texture2D* texture, uint32_t slice, uint32_t width, uint32_t height);
  bool make_region_target(uint32_t width, uint32_t height);

  std::unique_ptr<D3D11PresenterImpl> impl_;
  VideoLayer* layer_ = &system_video_layer();
  int64_t (*clock_)() = nullptr;
  GdiProbe gdi_probe_;
};

#if defined(KELVARON_TEST_BUILD)
// Forgets that Direct3D presents were slow in this process, as in a fresh
// one: the next presenter tries Direct3D again.
void forget_slow_presents_for_tests();
// Takes Direct3D's presents as slow in this process: the next presenters
// draw with GDI from the start, with no swap chain.
void note_slow_presents_for_tests();
#endif

}  // namespace kelvaron
