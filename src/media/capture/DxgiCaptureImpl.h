// The state behind DxgiCapture (see there for threads).
#pragma once

#include <d3d11.h>
#include <dxgi1_2.h>

#include <functional>
#include <memory>

#include "media/capture/CursorCapture.h"
#include "media/capture/DxgiCapture.h"
#include "media/gpu/ComPtr.h"
#include "media/gpu/GpuConvert.h"

namespace kelvaron {

constexpr uint32_t kDuplicationRetryStartMs = 2000;
constexpr uint32_t kDuplicationRetryMaxMs = 15000;  // doubling stops at or above this
constexpr uint32_t kMaxFailedAcquires = 11;           // the 12th failure in a row drops the duplication
constexpr int64_t kWhiteLevelCheckMs = 3000;
constexpr int32_t kAllDisplays = -2;
constexpr int kMinGdiSide = 16;

// Grabs the screen with one BitBlt into a surface no picture holds any
// more, and hands the picture that surface; with all of them held (a caller
// keeping pictures) it copies into the picture's own buffer instead.
class GdiGrabber {
 public:
  bool grab(const RECT& rect, uint32_t max_side, CpuFrame* frame);
  void release();

 private:
  std::shared_ptr<GdiSurface> free_surface(int width, int height);

  // Two serve a grab running while the picture before it is read; the third
  // one a picture kept a little longer.
  static constexpr size_t kSurfaces = 3;
  std::vector<std::shared_ptr<GdiSurface>> surfaces_;
  std::shared_ptr<GdiSurface> scratch_;  // for a scaled or copied grab
};

class DxgiCaptureImpl {
 public:
  explicit DxgiCaptureImpl(DxgiCapture& owner);

  bool choose_display(int32_t id);
  bool ensure_device(uint32_t adapter);
  bool duplicate();
  // ensure_device and duplicate, unless the system is known to have no duplication.
  bool open_duplication();
  void gdi_fallback();
  void drop_duplication();
  void release_frame();
  void stop();
  bool grab_texture(ID3D11Texture2D** out, uint32_t* width, uint32_t* height, uint32_t timeout_ms, bool* fresh);
  bool grab_cpu(CpuFrame* frame, uint32_t max_side);
  bool redeliver(CpuFrame* frame);

  DxgiCapture& owner;
  std::function<int64_t()> clock;  // now_ms unless a test replaces it
  std::shared_ptr<DuplicationSource> source;

  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<IDXGIOutputDuplication> duplication;
  ComPtr<ID3D11Texture2D> staging;
  ComPtr<ID3D11Texture2D> texture;
  CursorOverlay cursor_overlay;
  GpuRotator rotator;
  bool new_image = false;
  uint32_t staging_width = 0, staging_height = 0;
  uint32_t texture_width = 0, texture_height = 0;
  RECT desktop{};
  int32_t display_id = 0;
  uint32_t adapter_index = 0, output_index = 0;
  bool gdi_mode = false;
  bool all_displays = false;
  GdiGrabber gdi;
  CpuFrame cached;
  uint32_t last_width = 0, last_height = 0;
  POINT last_cursor{-1, -1};
  std::vector<uint8_t> metadata;
  int32_t adapter_in_use = -2;
  bool draw_cursor = true;
  uint32_t rotation = DXGI_MODE_ROTATION_IDENTITY;
  uint32_t applied_rotation = DXGI_MODE_ROTATION_IDENTITY;
  bool hdr_unconverted = false;
  bool hdr_mode = false;
  HdrToSdr hdr;
  ComPtr<ID3D11Texture2D> hdr_bgra;
  ComPtr<ID3D11Texture2D> hdr_copy;
  wchar_t output_name[32] = {};
  float sdr_white = 1.0f;
  int64_t last_white_check = 0;
  uint32_t failures = 0;
  bool frame_held = false;
  bool mode_changed = false;
  int64_t next_retry = 0;
  uint32_t retry_interval = kDuplicationRetryStartMs;

 private:
  bool ensure_texture(ComPtr<ID3D11Texture2D>* slot, uint32_t width, uint32_t height, DXGI_FORMAT format);
  bool convert_hdr(ID3D11Texture2D* frame, ID3D11Texture2D* target);
  bool present_texture(ID3D11Texture2D** out, uint32_t* width, uint32_t* height, bool* fresh);
  void collect_dirty(const DXGI_OUTDUPL_FRAME_INFO& info, DirtyRegion* region, int32_t width, int32_t height);
  bool handle_acquire_error(HRESULT hr);
  POINT cursor_position() const;
  void draw_pointer(CpuFrame* frame);
};

// The system's duplication: DuplicateOutput1 with the formats, else
// DuplicateOutput. The process shares one, so that what one capture learnt of
// the system spares the next; make_ gives a source of its own.
std::shared_ptr<DuplicationSource> system_duplication_source();
std::shared_ptr<DuplicationSource> make_system_duplication_source();

}  // namespace kelvaron
