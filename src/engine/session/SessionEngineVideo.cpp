// Video intake: whether a received picture may be decoded (geometry settling,
// key-frame wait, the test switch), feeding the decoder, and repairing the
// stream: a fresh key frame when the reference chain breaks, another codec
// when key frames of one stream keep failing.
#include "core/base/Log.h"
#include "core/base/PictureTrace.h"
#include "core/base/Text.h"
#include "engine/session/EngineClock.h"
#include "engine/session/SessionEngine.h"
#include "media/encode/KeyFrame.h"

namespace kelvaron {

namespace {

// KELVARON_FAIL_DECODE names the streams whose pictures fail as if the
// decoder had refused them ("h264", "h265", "vp9").
bool fail_decode(uint32_t codec) {
  // Read once per process; changing the variable later has no effect. Names are found as
  // substrings, so any separator works: "h264,vp9" fails both.
  static const std::string names = get_env("KELVARON_FAIL_DECODE");
  if (names.empty()) return false;
  const char* name = codec == 2 ? "h265" : codec == 3 ? "vp9" : "h264";
  return names.find(name) != std::string::npos;
}

bool key_frame(uint32_t codec, const Packet& p) {
  // Guards the cast to FrameCodec. A picture with another codec number never counts as a key
  // frame, so it can end a key-frame wait only through the timeout.
  if (codec < 1 || codec > 3) return false;
  return is_key_frame(static_cast<FrameCodec>(codec), p.payload.data(), p.payload.size());
}

}  // namespace

bool no_key_wait_switch() {
  static const bool on = get_env("KELVARON_NO_KEYWAIT") == "1";
  return on;
}

// One spacing covers every caller, which lets on_video ask on each bad picture without flooding
// the host.
void SessionEngine::ask_refresh(int64_t now) {
  if (now - last_refresh_at_ < kRefreshSpacingMs) return;
  last_refresh_at_ = now;
  link_->send(make_control(ControlKind::RefreshPicture, 0));
}

void SessionEngine::video_chain_broken(const char* reason, int64_t now) {
  ask_refresh(now);
  if (no_key_wait_switch()) {
    key_wait_ = false;
    return;
  }
  // A further break during a wait keeps the first start time; restarting it would push the
  // kKeyWaitMs deadline away again and again.
  if (key_wait_) return;
  key_wait_ = true;
  key_wait_since_ = now;
  key_wait_skipped_ = 0;
  LOG_INFO("video: reference chain broken (%s), holding last frame until key frame", reason);
}

// Returns true only when a new picture was decoded and is ready for present(). Held, skipped and
// failed pictures all return false, leaving the last one on screen.
bool SessionEngine::on_video(const Packet& p) {
  const uint32_t width = p.a;
  const uint32_t height = p.b;
  if (width == 0 || height == 0 || width > kMaxVideoSide || height > kMaxVideoSide) return false;
  // The low byte of sub is the codec, 0x100 marks 4:4:4 and 0x200 a hardware encoder: 0x302 is
  // H.265, 4:4:4, encoded in hardware.
  const uint32_t codec = p.sub & 0xff;
  const bool is_444 = (p.sub & 0x100) != 0;
  const int64_t now = engine_now();
  if (picture_trace_on()) picture_begin(picture_key(p.payload.data(), p.payload.size()));

  bool geometry_change = false;
  if (video_width_.load() != 0 &&
      (static_cast<int>(width) != video_width_.load() || static_cast<int>(height) != video_height_.load() ||
       (codec_known_ && codec != video_codec_))) {
    // A new size or codec is first noted as a candidate and taken over only when it still arrives
    // kGeometrySettleMs later. A different candidate restarts the clock. The very first picture
    // skips this, as no size is known yet.
    if (static_cast<int>(width) != pending_width_ || static_cast<int>(height) != pending_height_ ||
        codec != pending_codec_) {
      pending_width_ = static_cast<int>(width);
      pending_height_ = static_cast<int>(height);
      pending_codec_ = codec;
      pending_since_ = now;
      return false;
    }
    if (now - pending_since_ < kGeometrySettleMs) return false;
    geometry_change = true;
  }

  video_width_ = static_cast<int>(width);
  video_height_ = static_cast<int>(height);
  video_codec_ = codec;
  codec_known_ = true;
  host_hw_encoder_ = (p.sub & 0x200) != 0;
  stream_444_ = is_444;
  bytes_received_ += p.payload.size();

  // Recording comes before the key-frame wait, so the file also gets pictures the decoder skips.
  if (recorder_.is_recording()) {
    const bool key = key_frame(codec, p);
    if (recorder_.write_frame(codec, width, height, p.payload.data(), p.payload.size(), key, now))
      ask_refresh(now);
  }

  if (geometry_change) {
    // Clears the spacing so that a recent request cannot hold back the one for the new geometry.
    // If this picture is itself a key frame, the wait begun here ends just below.
    last_refresh_at_ = 0;
    video_chain_broken("geometry change", now);
  }

  if (key_wait_) {
    if (key_frame(codec, p)) {
      LOG_INFO("video: key frame after %lld ms, skipped %u frames", static_cast<long long>(now - key_wait_since_),
               key_wait_skipped_);
      key_wait_ = false;
    } else if (now - key_wait_since_ < kKeyWaitMs) {
      ++key_wait_skipped_;
      ++frames_dropped_;
      ask_refresh(now);
      return false;
    } else {
      LOG_WARN("video: no key frame within %lld ms (skipped %u), resuming decode anyway",
               static_cast<long long>(now - key_wait_since_), key_wait_skipped_);
      // Giving up after kKeyWaitMs keeps the picture from staying frozen when no key frame is
      // recognised.
      key_wait_ = false;
    }
  }

  // Stamped before decoding, so the latency that present() measures includes the decode time.
  last_video_at_ = now;
  bool ok = false;
  if (!fail_decode(codec)) {
    uint32_t stride = 0;
    ok = decoder_->decode(p.payload.data(), p.payload.size(), width, height, codec, &decoded_bgra_, &stride);
    if (ok && stride != 0) decoded_stride_ = stride;
  }
  if (ok) {
    // Odd sides lose their last column or row: 1367 becomes 1366.
    decoded_width_ = width & ~1u;
    decoded_height_ = height & ~1u;
    decode_failures_ = 0;
    key_failures_.fill(0);
    return true;
  }

  ++decode_failures_;
  if (decode_failures_ <= 3 || decode_failures_ % 120 == 0)
    LOG_WARN("decode failed #%u codec=%s %ux%u bytes=%zu", decode_failures_, codec_name(video_codec_), width, height,
             p.payload.size());
  if (codec < 4) {
    // Two slots per codec, the odd one for 4:4:4: H.265 4:4:4 is slot 5, bit 0x20. The codec < 4
    // check keeps slots within 0 to 7.
    const uint32_t slot = codec * 2 + (is_444 ? 1 : 0);
    // The order matters: the counter goes up only for key frames of a stream not yet refused. Any
    // successful decode clears the counters, so the failures must come without a success between
    // them.
    if (!(refused_streams_ & (1u << slot)) && key_frame(codec, p) &&
        ++key_failures_[slot] >= kKeyFailuresBeforeRefusal) {
      refused_streams_ |= 1u << slot;
      key_failures_[slot] = 0;
      LOG_WARN("%s%s key frames keep failing to decode, asking the host for another codec", codec_name(codec),
               is_444 ? " 4:4:4" : "");
      link_->send(make_control(ControlKind::CodecRefused, codec | (is_444 ? 0x100u : 0u)));
      if (codec == 2) link_->send(make_control(ControlKind::DecoderLimits, is_444 ? 1 : 0));
    }
  }
  ask_refresh(now);
  return false;
}

#if defined(KELVARON_TEST_BUILD)
bool SessionEngine::video_turn_for_tests(const Packet& picture) {
  // Decoder and presenter belong to the engine thread while it runs, so a test may drive them only
  // when it is stopped.
  if (running_.load()) return false;
  if (!presenter_attached_.load()) {
    if (!ensure_presenter()) return false;
    reset_session_state(engine_now());
  }
  const uint64_t presented = frames_presented_.load();
  if (on_video(picture)) present();
  return frames_presented_.load() != presented;
}
#endif

}  // namespace kelvaron
