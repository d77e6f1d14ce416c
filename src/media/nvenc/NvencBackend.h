// H.264, HEVC and HEVC 4:4:4 on NVIDIA GPUs through the driver's NVENC
// runtime library ("nvenc"), loaded at run time. Pictures come as BGRA from
// memory or as the capture's textures and go through three input slots in
// strict rotation; the output is collected at once (synchronous mode) or by a
// collector thread waiting on each slot's completion event
// (KELVARON_NVENC_ASYNC=1). Every blocking NVENC call is watched by a
// StallWatch.
//
// Threads: open, close, reconfigure and the encode slots run on the host's
// session worker thread; the collector thread delivers output through the
// callback. `slot_mutex_` guards next_slot_, pending_ and the slots' in_flight
// flags; `encoder_mutex_` serialises every NVENC call while the session runs.
// The two are never held together. key_pending_, broken_, running_ and the
// counters are atomics.
#pragma once

#include <d3d11.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/StallWatch.h"
#include "media/encode/EncoderBackend.h"
#include "media/gpu/ComPtr.h"
#include "media/gpu/PresentPipeline.h"
#include "media/nvenc/NvencApi.h"

namespace kelvaron::nvenc {

constexpr int kSlotCount = 3;
constexpr int64_t kSlotTimeoutMs = 2000;     // a slot not done by then is dropped
constexpr int64_t kEventPollMs = 200;
constexpr DWORD kCloseDrainMs = 300;         // per queued picture at close
constexpr int64_t kStallThresholdMs = 1000;
constexpr uint32_t kMaxFrameBytes = 256u << 20;  // a larger bitstream size is taken as a driver fault

// What the configuration is built from.
struct NvencRequest {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitrate = 0;
  uint32_t fps = 0;
  uint8_t codec_index = 0;  // 0 H.264, 1 HEVC
  uint8_t is_444 = 0;
  uint8_t over_udp = 0;     // flags bit 0x80000000
  uint8_t bitrate_cap = 0;  // flags bit 0x20000000
};

// Low-latency settings on top of a preset's configuration.
void nvenc_config(NV_ENC_CONFIG* config, const NvencRequest& request);
// VBR with a two-picture VBV and QP limits that follow the bits per pixel
// (no upper limit while a bitrate cap is in force).
void nvenc_rate_control(NV_ENC_RC_PARAMS* rc, uint32_t bitrate, uint32_t fps, uint32_t width, uint32_t height,
                        bool is_444, bool no_qp_cap);
// P1 for high rates and large pictures, P4 otherwise.
GUID nvenc_preset(uint32_t width, uint32_t height, uint32_t fps);

struct NvencSlot {
  ComPtr<ID3D11Texture2D> texture;  // BGRA at the encoded size
  VideoProcessor converter;         // other sizes or formats into `texture`
  void* registered = nullptr;
  void* mapped = nullptr;           // set from submission to collection
  void* bitstream = nullptr;
  HANDLE event = nullptr;           // asynchronous mode only
  int64_t submitted = 0;
  bool in_flight = false;           // under the slot mutex
};

class NvencBackend final : public IEncoderBackend {
 public:
  NvencBackend();
  ~NvencBackend() override;
  NvencBackend(const NvencBackend&) = delete;
  NvencBackend& operator=(const NvencBackend&) = delete;

  const char* name() const override { return "nvenc"; }
  bool open(const EncoderConfig& config) override;
  void close() override;
  FrameCodec codec() const override { return static_cast<FrameCodec>(codec_); }
  bool is_444() const override { return is_444_; }
  bool is_hardware() const override { return true; }
  bool takes_textures() const override { return true; }
  bool is_async() const override { return async_; }
  void set_output(EncodedOutput output) override;
  void take_counters(uint32_t* frames, uint32_t* latency_ms) override;
  void request_key_frame() override { key_pending_.store(true); }
  bool key_frame_pending() const override { return key_pending_.load(); }
  bool reconfigure(uint32_t bitrate, uint32_t fps) override;
  int encode(const uint8_t* bgra, int32_t stride, std::vector<uint8_t>* out, const DirtyRegion* dirty) override;
  int encode_texture(ID3D11Texture2D* texture, uint32_t width, uint32_t height, std::vector<uint8_t>* out,
                     const DirtyRegion* dirty) override;

  // Where the slots' converters reach the video processor (tests pass a stand-in).
  void set_video_layer(VideoLayer* layer);

 private:
  bool open_codec(int codec_index, bool is_444);
  bool allocate_slots();
  int next_free_slot();
  int submit(int i, std::vector<uint8_t>* out);
  bool collect(int i, std::vector<uint8_t>* out, uint32_t* latency, bool* lock_busy);
  void collect_loop();
  void teardown();
  void unmap_locked(NvencSlot& slot);  // under encoder_mutex_

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t bitrate_ = 0;
  uint32_t fps_ = 60;
  uint32_t flags_ = 0;
  uint32_t codec_ = 1;
  bool is_444_ = false;
  std::atomic<bool> key_pending_{true};
  std::atomic<bool> broken_{false};
  NV_ENCODE_API_FUNCTION_LIST api_{};
  void* encoder_ = nullptr;
  NV_ENC_CONFIG config_{};
  NV_ENC_INITIALIZE_PARAMS init_params_{};  // encodeConfig points at config_
  bool initialised_ = false;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  NvencSlot slots_[kSlotCount];
  int next_slot_ = 0;
  std::deque<int> pending_;
  std::mutex slot_mutex_;
  std::condition_variable slot_cv_;
  std::mutex encoder_mutex_;
  std::thread collector_;
  std::atomic<bool> running_{false};
  bool async_ = false;
  std::mutex output_mutex_;
  EncodedOutput output_;  // under output_mutex_
  std::atomic<uint32_t> frames_{0};
  std::atomic<uint32_t> latency_sum_{0};
  StallWatch watch_{"NVENC", kStallThresholdMs};
};

}  // namespace kelvaron::nvenc

namespace kelvaron {
std::unique_ptr<IEncoderBackend> make_nvenc_backend();
}  // namespace kelvaron
