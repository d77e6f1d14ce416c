// HEVC decoding on the GPU through the Direct3D 11 video decoder in DXVA
// short-slice form: the hardware decodes slice data, this object does the
// rest (parameter sets, picture order count, reference marking, the decoded
// picture buffer and the DXVA picture parameters). 8-bit 4:2:0 decodes into
// NV12, 8-bit 4:4:4 into AYUV. A decoded picture stays in one slice of the
// decoder's texture array.
//
// Threads: not thread-safe; used by the one thread that drives decoding, on
// the immediate context of the device it was attached to.
#pragma once

#include <d3d11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "media/decode/HevcParser.h"
#include "media/gpu/ComPtr.h"
#include "media/gpu/PresentPipeline.h"

namespace kelvaron {

// D3D11_DECODER_PROFILE_HEVC_VLD_MAIN (the same GUID as DXVA2_ModeHEVC_VLD_Main).
constexpr GUID kHevcMainProfile = {0x5b11d51b, 0x2f4c, 0x4452, {0xbc, 0xc3, 0x09, 0xf2, 0xa1, 0x16, 0x0c, 0xc0}};
// The HEVC 4:4:4 8-bit range-extension profile.
constexpr GUID kHevc444Profile = {0x4008018f, 0xf537, 0x4b36, {0x98, 0xcf, 0x61, 0xaf, 0x8a, 0x2c, 0x1a, 0x33}};
// DXVA_NoEncrypt.
constexpr GUID kDxvaNoEncrypt = {0x1b81bed0, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};

constexpr uint32_t kHevcPicParamsBytes = 232;
constexpr uint32_t kHevcPicParams444Bytes = 253;
constexpr uint32_t kHevcQmatrixBytes = 1000;
constexpr uint32_t kHevcSliceControlBytes = 10;
constexpr uint32_t kHevcMinSurfaces = 4;
constexpr uint32_t kHevcMaxSurfaces = 10;
constexpr uint32_t kHevcSurfaceAlign = 128;
constexpr uint32_t kHevcBitstreamAlign = 128;
constexpr int kHevcBeginFrameTries = 50;
constexpr uint32_t kHevcWarningEvery = 60;  // one line per this many warnings
constexpr uint64_t kHevcMaxAccessUnitBytes = 64u << 20;

// Whether the device (or, without one, a hardware device made for the
// question) offers the decoder profile with the output format. `layer` null
// means the device's own video interfaces.
bool decoder_profile_supported(ID3D11Device* device, const GUID& profile, DXGI_FORMAT format,
                               VideoLayer* layer = nullptr);

struct DpbEntry {
  uint8_t in_use = 0;
  uint8_t reference = 0;
  uint8_t long_term = 0;
  int32_t poc = 0;
  uint32_t decode_order = 0;
};

class HevcD3D11Decoder {
 public:
  HevcD3D11Decoder() = default;
  ~HevcD3D11Decoder() { detach(); }
  HevcD3D11Decoder(const HevcD3D11Decoder&) = delete;
  HevcD3D11Decoder& operator=(const HevcD3D11Decoder&) = delete;

  // Where the video interfaces and the surface array come from; null: the device's own.
  void set_video_layer(VideoLayer* layer) { layer_ = layer ? layer : &system_video_layer(); }

  bool attach(ID3D11Device* device);
  void detach();
  // Decodes one Annex B access unit. On success the outputs (each may be null)
  // are the surface array (kept alive by this object until the next
  // configuration), the slice holding the picture, and the uncropped size.
  bool decode(const uint8_t* data, uint64_t length, ID3D11Texture2D** texture, uint32_t* slice, uint32_t* width,
              uint32_t* height);

  // Read after a failed decode: set with stream_is_444 clear means this
  // stream cannot be served natively and another decoder is to take over.
  bool needs_fallback() const { return needs_fallback_; }
  bool stream_is_444() const { return stream_is_444_; }
  bool attached() const { return static_cast<bool>(video_device_); }
  uint32_t last_surface() const { return last_surface_; }
  uint32_t surface_count() const { return static_cast<uint32_t>(views_.size()); }
  const std::vector<DpbEntry>& dpb() const { return dpb_; }

 private:
  void release_surfaces();
  bool configure(const HevcSps& sps, const HevcPps& pps);
  bool upload(D3D11_VIDEO_DECODER_BUFFER_TYPE type, const void* data, uint32_t size);

  VideoLayer* layer_ = &system_video_layer();
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11VideoDevice> video_device_;
  ComPtr<ID3D11VideoContext> video_context_;
  ComPtr<ID3D11VideoDecoder> decoder_;
  ComPtr<ID3D11Texture2D> surfaces_;
  std::vector<ComPtr<ID3D11VideoDecoderOutputView>> views_;
  std::vector<DpbEntry> dpb_;
  D3D11_VIDEO_DECODER_CONFIG config_{};
  std::unique_ptr<HevcParamStore> store_ = std::make_unique<HevcParamStore>();  // large: on the heap
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool is_444_ = false;
  uint8_t bit_depths_ = 0;  // luma and chroma depth values of the configured stream
  bool stream_is_444_ = false;
  bool failed_444_ = false;
  uint32_t aligned_width_ = 0;
  uint32_t aligned_height_ = 0;
  uint32_t decode_counter_ = 0;
  uint32_t status_report_ = 0;
  int32_t prev_tid0_poc_ = 0;
  bool poc_anchor_ = false;
  bool first_irap_pending_ = true;
  bool needs_fallback_ = false;
  uint32_t last_surface_ = 0;
  std::vector<uint8_t> bitstream_;
  std::vector<uint8_t> slices_;  // DXVA_Slice_HEVC_Short entries, packed
};

// The process-wide count behind the decoder's throttled warnings; tests
// start it afresh.
void reset_hevc_warning_throttle();

}  // namespace kelvaron
