#include "media/encode/VpxBackend.h"

#include <algorithm>

namespace kelvaron {

VpxBackend::VpxBackend() : codec_(make_vpx_codec()) {}

VpxBackend::~VpxBackend() { codec_->close(); }

void VpxBackend::close() { codec_->close(); }

bool VpxBackend::open(const EncoderConfig& config) {
  codec_->close();
  if (!(config.flags & kCapVp9)) return false;
  fps_ = config.fps ? config.fps : 30;
  rate_fps_ = fps_;
  if (config.is_444 && !(config.flags & kCapVp9_444)) return false;
  const bool ok = codec_->open_encoder(config.width, config.height, config.bitrate, fps_, config.is_444 != 0,
                                       (config.flags & kFlagBitrateCap) != 0);
  key_frame_pending_ = ok;
  return ok;
}

void VpxBackend::request_key_frame() {
  key_frame_pending_ = true;
  codec_->force_key = true;
}

bool VpxBackend::reconfigure(uint32_t bitrate, uint32_t fps) {
  if (bitrate == 0 || !codec_->encoder_ready) return false;
  // Each picture is one tick of the time base the encoder was opened with,
  // so the encoder budgets bitrate / fps_ bits a picture. A new frame rate
  // keeps that budget at bitrate / fps by scaling the rate: reopening would
  // cost an opening and a key frame (seconds at 1080p on a busy machine, and
  // a frame-rate cap that moves with the round trip reopened it again and
  // again).
  if (fps != 0) rate_fps_ = fps;
  const uint64_t scaled = uint64_t{bitrate} * fps_ / rate_fps_;
  return codec_->set_bitrate(static_cast<uint32_t>(std::min<uint64_t>(scaled, UINT32_MAX)));
}

int VpxBackend::encode(const uint8_t* bgra, int32_t stride, std::vector<uint8_t>* out, const DirtyRegion* dirty) {
  if (!bgra || !out) return kEncodeError;
  out->clear();
  // A row shorter than the picture would make the conversion read past it.
  if (stride < 0 || static_cast<uint64_t>(stride) < static_cast<uint64_t>(codec_->width) * 4) return kEncodeError;
  const DirtyRegion* region = (dirty && !dirty->whole && !key_frame_pending_) ? dirty : nullptr;
  if (!codec_->encode(bgra, stride, out, region)) return kEncodeError;
  key_frame_pending_ = false;
  return kEncodeDone;
}

}  // namespace kelvaron
