/*
 * Turns camera pictures into JPEG packets for a sender. Each picture passes the rate limit, is
 * halved until it fits the size limits, is encoded and is then handed over. `live` reports true on
 * the first picture after a start and false whenever the capture reports a status.
 */
#include "host/camera/CameraShare.h"

#include <cstring>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "media/jpeg/Jpeg.h"

namespace kelvaron {

CameraShare::CameraShare() : encoder_(jpeg_encode) {}

void CameraShare::start(Sender sender) {
  // Joins the capture thread, which reads the fields reset below without a lock.
  capture_.stop();
  sender_ = std::move(sender);
  first_seen_ = false;
  sent_ = 0;
  last_picture_ = 0;
  capture_.start([this](const uint8_t* p, uint32_t w, uint32_t h) { on_picture(p, w, h); },
                 [this](const char* text) { on_status(text); });
}

void CameraShare::stop() { capture_.stop(); }

void CameraShare::on_picture(const uint8_t* bgra, uint32_t width, uint32_t height) {
  if (!bgra || width == 0 || height == 0) return;
  if (!first_seen_.exchange(true)) {
    LOG_INFO("camera: first frame %ux%u", width, height);
    live.notify(true);
  }
  const int64_t now = now_ms();
  if (last_picture_ != 0 && now - last_picture_ < kCameraIntervalMs) return;
  // The interval is used up before encoding, so a picture that fails later still delays the next
  // one.
  last_picture_ = now;
  const uint8_t* pixels = bgra;
  uint32_t w = width, h = height;
  // 1920 x 1080 is too wide and becomes 960 x 540, which fits.
  while (w > kCameraMaxWidth || h > kCameraMaxHeight) {
    const uint32_t hw = w / 2, hh = h / 2;
    if (hw == 0 || hh == 0) return;
    // Plain decimation: the top-left pixel of every 2 x 2 block. Built in a
    // second buffer when the source is the scaled one itself.
    std::vector<uint8_t> next(size_t{hw} * hh * 4);
    for (uint32_t y = 0; y < hh; ++y)
      for (uint32_t x = 0; x < hw; ++x)
        std::memcpy(next.data() + (size_t{y} * hw + x) * 4, pixels + (size_t{y} * 2 * w + size_t{x} * 2) * 4, 4);
    scaled_ = std::move(next);
    pixels = scaled_.data();
    w = hw;
    h = hh;
  }
  if (!encoder_(pixels, w, h, kCameraQuality, &jpeg_)) return;
  // One retry at lower quality; a picture still too large is dropped.
  if (jpeg_.size() > kCameraMaxJpegBytes) {
    if (!encoder_(pixels, w, h, kCameraFallbackQuality, &jpeg_) || jpeg_.size() > kCameraMaxJpegBytes) return;
  }
  Packet packet;
  packet.type = static_cast<uint32_t>(PacketType::Camera);
  packet.a = w;
  packet.b = h;
  packet.sub = 0;
  packet.payload = jpeg_;
  if (sender_ && sender_(std::move(packet))) ++sent_;
}

void CameraShare::on_status(const char* text) {
  LOG_WARN("camera: %s", text ? text : "");
  live.notify(false);
}

}  // namespace kelvaron
