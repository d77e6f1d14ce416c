// H.264 from CPU pictures through a Media Foundation encoder transform: "mfhw",
// the first hardware encoder the system lists (asynchronous, driven through its
// event queue), and "mf", the system's software encoder (synchronous). Each
// BGRA picture is converted to NV12 on the CPU, only the rows that changed, and
// the changed rectangles go to encoders that accept them.
//
// Threads: every slot runs on the host's session worker thread;
// request_key_frame may come from any thread and touches only an atomic.
#pragma once

#include <mftransform.h>
#include <mfidl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/encode/EncoderBackend.h"

namespace kelvaron {

// The hardware encoder's self-test verdict for the whole process: 0 not yet
// tested, 1 passed, -1 failed (hardware H.264 is refused from then on).
std::atomic<int32_t>& mf_hw_self_test_state();

class MfBackend final : public IEncoderBackend {
 public:
  explicit MfBackend(bool hardware);
  ~MfBackend() override;
  MfBackend(const MfBackend&) = delete;
  MfBackend& operator=(const MfBackend&) = delete;

  const char* name() const override { return hardware_ ? "mfhw" : "mf"; }
  bool open(const EncoderConfig& config) override;
  void close() override;
  FrameCodec codec() const override { return FrameCodec::H264; }
  bool is_hardware() const override { return hardware_; }
  void request_key_frame() override { key_pending_.store(true); }
  bool key_frame_pending() const override { return key_pending_.load(); }
  bool reconfigure(uint32_t bitrate, uint32_t fps) override;
  int encode(const uint8_t* bgra, int32_t stride, std::vector<uint8_t>* out, const DirtyRegion* dirty) override;

 private:
  bool open_software();
  bool open_hardware();
  bool choose_rate(IMFTransform* transform);
  std::string rate_note() const;
  void convert_frame(const uint8_t* bgra, uint32_t stride, const DirtyRegion* dirty);
  IMFSample* make_sample(const std::vector<RECT>* rects);
  int encode_sync(std::vector<uint8_t>* out, const std::vector<RECT>* rects);
  int encode_async(std::vector<uint8_t>* out, int64_t limit_ms, const std::vector<RECT>* rects);
  void log_open(const char* kind) const;

  const bool hardware_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t bitrate_ = 0;
  uint32_t fps_ = 30;
  uint32_t told_fps_ = 30;  // what the transform was told (see choose_rate)
  std::atomic<bool> key_pending_{true};
  IMFTransform* transform_ = nullptr;          // owned; null while closed
  IMFMediaEventGenerator* events_ = nullptr;   // owned; hardware only
  IMFActivate* activate_ = nullptr;            // owned; hardware only
  DWORD input_id_ = 0;
  DWORD output_id_ = 0;
  uint32_t input_requests_ = 0;  // need-input events not yet answered with a picture
  std::vector<uint8_t> nv12_;  // the picture kept between calls
  int64_t sample_time_ = 0;    // 100 ns units
  bool dirty_rects_ = false;   // the transform takes the dirty-rectangle attribute
  uint32_t rect_frame_ = 0;
  DirtyRegion pending_;        // changed since the last picture the transform accepted
};

std::unique_ptr<IEncoderBackend> make_mf_backend(bool hardware);

}  // namespace kelvaron
