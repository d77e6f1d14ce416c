// The software VP9 encoder every host can run ("vpx"): CPU BGRA pictures to
// VP9 in I420 (profile 0) or I444 (profile 1), tuned for screen content at low
// latency, with an active map built from the dirty rectangles.
//
// Threads: the host's session worker thread only.
#pragma once

#include <memory>

#include "media/encode/EncoderBackend.h"
#include "media/encode/VpxCodec.h"

namespace kelvaron {

class VpxBackend final : public IEncoderBackend {
 public:
  VpxBackend();
  ~VpxBackend() override;

  const char* name() const override { return "vpx"; }
  bool open(const EncoderConfig& config) override;
  void close() override;
  FrameCodec codec() const override { return FrameCodec::Vp9; }
  bool is_444() const override { return codec_->is_444; }
  void request_key_frame() override;
  bool key_frame_pending() const override { return key_frame_pending_; }
  bool reconfigure(uint32_t bitrate, uint32_t fps) override;
  int encode(const uint8_t* bgra, int32_t stride, std::vector<uint8_t>* out, const DirtyRegion* dirty) override;

  // The codec object, for inspection of its configuration.
  const VpxCodec& state() const { return *codec_; }

 private:
  std::unique_ptr<VpxCodec> codec_;
  uint32_t fps_ = 30;       // the time base the encoder was opened with
  uint32_t rate_fps_ = 30;  // the frame rate asked for since
  bool key_frame_pending_ = true;
};

}  // namespace kelvaron
