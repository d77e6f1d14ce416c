// Screen capture of one display (or all of them) for the host's frame loop:
// DXGI desktop duplication on a Direct3D 11 device of the display's adapter,
// with a GDI fallback that retries duplication with a growing interval. It
// delivers a GPU texture (grab_texture) or a CPU picture with its dirty region
// (grab_cpu), turns rotated displays upright, converts HDR frames to 8-bit and
// can draw the mouse pointer into the picture.
//
// Threads: everything runs on the host's session worker thread; the frame
// loop, the capture supervisor and select never overlap. `state` and
// `on_input_desktop` are atomics because the host engine reads them elsewhere.
#pragma once

#include <d3d11.h>
#include <dxgi1_2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/capture/DirtyRects.h"
#include "media/capture/GdiSurface.h"

namespace kelvaron {

struct CpuFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> pixels;  // BGRA rows, top-down, unless the picture lies in `surface`
  // The GDI surface a grab left the picture in, read there in place of
  // `pixels`; a copy of the frame shares it.
  std::shared_ptr<GdiSurface> surface;
  DirtyRegion dirty;            // empty and not whole: nothing changed
  int64_t captured_at = 0;      // the performance counter when grabbed, while the picture trace is on

  // The picture's rows, wherever they lie.
  const uint8_t* data() const { return surface ? surface->bits() : pixels.data(); }
  uint8_t* data() { return surface ? surface->bits() : pixels.data(); }
  size_t size() const { return surface ? size_t{surface->stride()} * static_cast<size_t>(surface->height()) : pixels.size(); }
};

// Where the capture meets duplication: the real one asks the output for
// DuplicateOutput1 (with the formats) and then DuplicateOutput; tests hand in
// fake duplications with real textures.
class DuplicationSource {
 public:
  virtual ~DuplicationSource() = default;
  virtual HRESULT duplicate(IDXGIOutput* output, ID3D11Device* device, const DXGI_FORMAT* formats, UINT count,
                            IDXGIOutputDuplication** out) = 0;
  // The output shows HDR (colour space RGB full G2084 P2020).
  virtual bool output_is_hdr(IDXGIOutput* output) = 0;
  // The system has no desktop duplication at all, as an earlier call found:
  // true for the rest of the process.
  virtual bool known_missing() const { return false; }
};

class DxgiCaptureImpl;

class DxgiCapture {
 public:
  DxgiCapture();
  ~DxgiCapture();
  DxgiCapture(const DxgiCapture&) = delete;
  DxgiCapture& operator=(const DxgiCapture&) = delete;

  // Always ends with a working capture of the primary display (duplication or GDI).
  bool start();
  // -2: all displays (GDI). True when the desktop rectangle is not empty.
  bool select(int32_t display_id);
  void stop();
  bool grab_texture(ID3D11Texture2D** out, uint32_t* width, uint32_t* height, uint32_t timeout_ms, bool* fresh);
  bool grab_cpu(CpuFrame* frame, uint32_t max_side);

  void set_draw_cursor(bool on);
  bool hdr_unconverted() const;
  bool gdi_mode() const;
  bool has_duplication() const;
  RECT desktop_rect() const;
  int32_t display_id() const;
  ID3D11Device* device() const;
  // Replaces the duplication source (null: the system's).
  void set_duplication_source(std::shared_ptr<DuplicationSource> source);

  DxgiCaptureImpl& impl() { return *impl_; }

  std::function<void()> on_restart;
  std::function<void()> on_available;
  std::function<void()> on_unavailable;

  // The capture supervisor's fields.
  std::atomic<int32_t> state{0};  // 0 capturing, 1 secure desktop, 2 lost
  std::atomic<bool> on_input_desktop{true};
  uint32_t failed_grabs = 0;
  uint64_t last_poll = 0;
  uint64_t last_follow = 0;
  std::string desktop_name;

 private:
  std::unique_ptr<DxgiCaptureImpl> impl_;
};

}  // namespace kelvaron
