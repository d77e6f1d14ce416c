// The host's camera share: pictures from the camera (or the test pattern),
// scaled down when needed, compressed to JPEG and sent as Camera messages at
// most ten times a second.
//
// Threads: start and stop on the UI thread; on_picture and on_status on the
// capture thread, which alone uses the scaled picture and JPEG buffers. The
// counters are atomic; `live` crosses to the UI thread by the Signal rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/link/Packet.h"
#include "core/signal/Signal.h"
#include "host/camera/CameraCapture.h"

namespace kelvaron {

constexpr int64_t kCameraIntervalMs = 100;
constexpr uint32_t kCameraMaxWidth = 960;
constexpr uint32_t kCameraMaxHeight = 1920;
constexpr size_t kCameraMaxJpegBytes = 524288;
constexpr float kCameraQuality = 0.6f;
constexpr float kCameraFallbackQuality = 0.3f;

class CameraShare {
 public:
  using Sender = std::function<bool(Packet&&)>;
  using Encoder = std::function<bool(const uint8_t* bgra, uint32_t width, uint32_t height, float quality,
                                     std::vector<uint8_t>* out)>;

  CameraShare();
  ~CameraShare() { stop(); }

  void start(Sender sender);
  void stop();
  uint32_t pictures_sent() const { return sent_.load(); }

  // Capture-thread callbacks (tests call them directly).
  void on_picture(const uint8_t* bgra, uint32_t width, uint32_t height);
  void on_status(const char* text);
  // Stands in for jpeg_encode (tests).
  void set_encoder(Encoder encoder) { encoder_ = std::move(encoder); }
  // Lets the next picture through whatever the rate (tests).
  void reset_rate() { last_picture_ = 0; }

  Signal<bool> live;

 private:
  CameraCapture capture_;
  Sender sender_;
  Encoder encoder_;
  std::atomic<bool> first_seen_{false};
  std::atomic<uint32_t> sent_{0};
  int64_t last_picture_ = 0;
  std::vector<uint8_t> scaled_;
  std::vector<uint8_t> jpeg_;
};

}  // namespace kelvaron
