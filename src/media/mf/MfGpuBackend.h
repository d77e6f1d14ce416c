// HEVC or H.264 without the picture leaving the GPU ("mfgpu"): the captured
// BGRA texture becomes NV12 on the capture's own Direct3D 11 device
// (GpuNv12), and the NV12 texture goes to a Direct3D 11-aware hardware
// encoder transform through a DXGI device manager.
//
// Threads: every slot runs on the host's session worker thread, which also
// owns the device's immediate context; request_key_frame may come from any
// thread and touches only an atomic.
#pragma once

#include <d3d11.h>
#include <mfidl.h>
#include <mftransform.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/encode/EncoderBackend.h"
#include "media/gpu/ComPtr.h"
#include "media/gpu/GpuConvert.h"

namespace kelvaron {

// Self-test verdicts for the whole process, per codec (0 H.264, 1 HEVC):
// 0 not yet tested, 1 passed, -1 failed (that codec is refused from then on).
std::atomic<int32_t>& mfgpu_self_test_state(int codec);

// The Direct3D 11-aware candidates first in the system's order: MFTEnum2 for
// the device's own adapter where the system has it, else MFTEnumEx.
std::vector<ComPtr<IMFActivate>> list_hardware_encoders(const GUID& subtype, ID3D11Device* device);

class MfGpuBackend final : public IEncoderBackend {
 public:
  MfGpuBackend();
  ~MfGpuBackend() override;
  MfGpuBackend(const MfGpuBackend&) = delete;
  MfGpuBackend& operator=(const MfGpuBackend&) = delete;

  const char* name() const override { return "mfgpu"; }
  bool open(const EncoderConfig& config) override;
  void close() override;
  FrameCodec codec() const override { return hevc_ ? FrameCodec::Hevc : FrameCodec::H264; }
  bool is_hardware() const override { return true; }
  bool takes_textures() const override { return true; }
  void request_key_frame() override { key_pending_.store(true); }
  bool key_frame_pending() const override { return key_pending_.load(); }
  bool reconfigure(uint32_t bitrate, uint32_t fps) override;
  int encode_texture(ID3D11Texture2D* texture, uint32_t width, uint32_t height, std::vector<uint8_t>* out,
                     const DirtyRegion* dirty) override;

  // Where the converter reaches the video processor (tests pass a stand-in).
  void set_video_layer(VideoLayer* layer) { converter_.set_video_layer(layer); }

 private:
  bool open_codec(ID3D11Device* device, bool hevc);
  IMFSample* wrap_texture(ID3D11Texture2D* nv12);
  int drive_async(IMFSample* sample, std::vector<uint8_t>* out, int64_t limit_ms);
  bool self_test(ID3D11Device* device);

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t bitrate_ = 0;
  uint32_t fps_ = 60;
  bool hevc_ = false;
  bool holds_mf_ = false;  // one mf_acquire is held
  std::atomic<bool> key_pending_{true};
  ComPtr<IMFTransform> transform_;
  ComPtr<IMFMediaEventGenerator> events_;
  ComPtr<IMFActivate> activate_;
  ComPtr<IMFDXGIDeviceManager> manager_;
  GpuNv12 converter_;
  DWORD input_id_ = 0;
  DWORD output_id_ = 0;
  uint32_t input_requests_ = 0;  // need-input events not yet answered with a picture
  int64_t sample_time_ = 0;  // 100 ns units
  std::string encoder_name_;
};

std::unique_ptr<IEncoderBackend> make_mfgpu_backend();

}  // namespace kelvaron
