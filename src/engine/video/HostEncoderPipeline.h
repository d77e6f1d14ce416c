// Turns captured pictures into Video messages on the session link: plans the
// bitrate and frame rate for the moment, opens, reconfigures or reopens the
// encoder through the selection, encodes, and sends. It also decides when an
// encoder is broken, when the GPU path must give way to the CPU path and
// when HEVC is too slow, and publishes a frame-rate cap for weak networks.
//
// Threads: everything runs on the host's session worker thread except the
// sink, which an asynchronous encoder calls on its collector thread; the sink
// touches only `link`, `async_bytes`, `frame_tap`, Link::send and, after a
// refused send, the backend's key-frame request.
#pragma once

#include <d3d11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "media/capture/DxgiCapture.h"
#include "media/select/OpenedEncoder.h"

namespace kelvaron {

class Link;

constexpr uint32_t kMaxEncoderBitrate = 600000000;
constexpr uint32_t kCustomMbpsLimit = 500;
constexpr uint32_t kCapFloorKbps = 400;
constexpr uint32_t kRateFloor = 400000;
constexpr int64_t kOpenRetryMs = 1000;
constexpr int kErrorsBeforeReopen = 4;
constexpr int64_t kSilenceBeforeReopenMs = 3000;
constexpr uint32_t kDirtyWholeShare = 85;  // percent of the picture
constexpr uint32_t kChooserBuckets = 15;
constexpr uint32_t kDumpPictures = 40;

struct StreamParams {
  int32_t quality = 0;       // 0 or less automatic, 1..3 presets, 4 and above custom
  uint32_t fps_setting = 0;  // 0 automatic, or 30, 60, 90, 144, 240, 360
  uint32_t fps = 0;          // the frame loop's pace for this step (0 = display rate)
  uint32_t colour = 0;       // 1: 4:4:4 asked for
  uint32_t custom_mbps = 0;
  uint32_t cap_kbps = 0;     // the controller's bitrate cap, 0 none
  bool fixed_fps = false;
  uint32_t caps = 0;         // the controller's capability word
  uint32_t rtt_ms = 0;
  uint32_t loss_permille = 0;
  bool udp = false;
};

struct RatePlan {
  uint32_t fps_max = 0;
  uint32_t fps = 0;
  uint32_t target = 0;
  uint32_t rate = 0;
  uint32_t encoder_bitrate = 0;
  uint64_t queued = 0;
};

constexpr uint32_t kCapsLossValid = 0x2000;

// Bits per second of a quality preset.
uint32_t quality_bitrate(int32_t quality, uint32_t width, uint32_t height, uint32_t fps, uint32_t custom_mbps,
                         uint32_t colour);

using FrameTap = std::function<void(FrameCodec, uint32_t, uint32_t, const uint8_t*, uint64_t)>;

class HostEncoderPipeline {
 public:
  HostEncoderPipeline();
  ~HostEncoderPipeline();
  HostEncoderPipeline(const HostEncoderPipeline&) = delete;
  HostEncoderPipeline& operator=(const HostEncoderPipeline&) = delete;

  void reset();
  int encode_cpu(const CpuFrame& frame, const StreamParams& params, Link* link);
  int encode_gpu(ID3D11Texture2D* texture, uint32_t source_width, uint32_t source_height, const StreamParams& params,
                 ID3D11Device* device, Link* link);
  RatePlan& plan_rate(RatePlan& out, uint32_t width, uint32_t height, const StreamParams& params, Link* link,
                      bool use_chooser);
  bool configure(uint32_t width, uint32_t height, uint32_t fps, uint32_t flags, uint32_t bitrate, ID3D11Device* device,
                 Link* link, bool gpu_path);
  int deliver(int result, uint32_t width, uint32_t height, Link* link, const char* path);
  void log_rate_change(uint32_t previous, const RatePlan& plan, const StreamParams& params, bool reopened);
  bool check_hevc_speed(uint32_t pictures, int64_t ms);
  uint32_t choose_frame_rate(int64_t now, uint32_t ceiling);

  FrameTap frame_tap;
  OpenedEncoder* holder = nullptr;
  std::atomic<Link*> link{nullptr};
  std::atomic<uint64_t> async_bytes{0};
  std::vector<uint8_t> output;
  bool open = false;
  bool cpu_path = false;
  bool hw_off = false;
  int errors = 0;
  int64_t no_output_since = 0;
  int64_t last_no_output_log = 0;
  int64_t first_failure = 0;
  int64_t next_retry = 0;
  uint32_t width = 0, height = 0, bitrate = 0, fps = 0, flags = 0;
  bool colour_444 = false;
  uint32_t reported_rate = 0;
  // Rate control.
  uint32_t rate = 0, base_rtt = 0, window_min_rtt = 0;
  int64_t window_start = 0, last_decrease = 0, last_increase = 0, stable_since = 0;
  // Frame-rate chooser.
  int64_t chooser_window_start = 0;
  uint32_t chooser_count = 0;
  uint32_t buckets[kChooserBuckets] = {};
  uint32_t bucket_index = 0;
  uint32_t chooser_last = 0;
  bool chooser_started = false;
  // Weak-network cap.
  uint32_t cap = 0, cap_refresh = 0;
  int64_t cap_up_since = 0;
  uint32_t last_cap = 0;
  int64_t last_plan = 0, last_reconfigure = 0;
  uint64_t sync_bytes = 0;
  uint32_t dirty_count = 0;
  uint32_t hevc_slow = 0;

  // Seams: the clock (now_ms) and the count of Video messages waiting in the
  // link (Link::queued_video).
  std::function<int64_t()> clock;
  std::function<uint64_t(Link*)> queued_video;

 private:
  void arm_sink(Link* link);
  void sink(EncodedFrame&& frame);
  void close_backend();
};

// The file KELVARON_DUMP_STREAM names when it lies inside the data folder
// (a relative name is taken inside it); empty otherwise.
std::wstring dump_stream_path(const std::string& value, const std::wstring& data_folder);
void dump_stream(const uint8_t* bytes, size_t size);

}  // namespace kelvaron
