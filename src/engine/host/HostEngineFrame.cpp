// One pass of the host's picture road: take the next picture, decide whether
// to encode it now, later or not at all, hand it to the encoder pipeline and
// keep the counters, with a statistics line every 5 seconds. Frames are
// dropped at the source rather than queued: at most one Video waits in the
// link over TCP, two over UDP. On the CPU path the picture for the next pass
// is grabbed on the grab thread while this one encodes, timed to be ready
// when the pace lets the next encode start.
#include <algorithm>
#include <utility>

#include "core/base/Log.h"
#include "core/base/PictureTrace.h"
#include "core/base/Text.h"
#include "core/net/Net.h"
#include "engine/host/HostEngine.h"
#include "media/capture/DirtyRects.h"
#include "media/capture/PictureDiff.h"

namespace kelvaron {

namespace {

constexpr int64_t kRefineFirstMs = 250;
constexpr int64_t kRefineNextMs = 150;
constexpr int64_t kBurstGapMs = 999;
// A picture grabbed ahead and not taken within this time is grabbed again.
constexpr int64_t kAheadKeepMs = 100;

void sleep_ms(int64_t ms) {
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

}  // namespace

void HostEngine::frame_step() {
  const int64_t pass_start = now_ms();
  const bool hw_off = !hw_encode_.load();
  if (hw_off != pipeline_.hw_off) {
    pipeline_.hw_off = hw_off;
    LOG_INFO("video: hardware encoding %s", hw_off ? "is off in the settings, using a software encoder" : "allowed again");
  }
  const uint32_t fps_value = static_cast<uint32_t>(std::max(0, fps_.load()));
  const FramePace pace = frame_pace(pipeline_.last_cap, fps_cap_.load(),
                                    static_cast<uint32_t>(std::max(0, host_fps_max_.load())),
                                    display_frame_rate(fps_value));
  const int64_t now = now_ms();
  if (frames_.next_frame != 0 && frames_.next_frame - now > 1) {
    sleep_ms(frames_.next_frame - 1 - now);
    frames_.wait_ms += now_ms() - now;
  }
  capture_.set_draw_cursor((session_flags_.load() & kHelloOwnPointer) == 0);
  const bool udp = link_->udp_up();
  const uint32_t allowance = udp ? 2 : 1;

  StreamParams params;
  params.quality = quality_.load();
  params.fps_setting = fps_value;
  params.fps = pace.fps;
  params.colour = static_cast<uint32_t>(std::max(0, colour_.load()));
  params.custom_mbps = static_cast<uint32_t>(std::max(0, custom_mbps_.load()));
  params.cap_kbps = bitrate_cap_.load();
  params.fixed_fps = fixed_fps_.load();
  params.caps = session_flags_.load();
  params.rtt_ms = rtt_ms_.load();
  params.loss_permille = loss_permille_.load();
  params.udp = udp;
  if (frames_.stats_start == 0) frames_.stats_start = pass_start;

  if (pipeline_.cpu_path || hw_off || capture_.gdi_mode() || !capture_.device()) {
    frame_cpu(pace, params, allowance, pass_start);
  } else {
    frame_gpu(pace, params, allowance);
  }
}

void HostEngine::frame_cpu(const FramePace& pace, const StreamParams& params, uint32_t allowance, int64_t pass_start) {
  const RECT rect = capture_.desktop_rect();
  const uint32_t side = largest_side_for(params.quality, static_cast<uint32_t>(std::max<LONG>(0, rect.right - rect.left)),
                                         static_cast<uint32_t>(std::max<LONG>(0, rect.bottom - rect.top)));
  const int64_t grab_start = now_ms();
  const bool got = take_picture(side, rect);
  const int64_t grabbed = now_ms();
  frames_.grab_ms += grabbed - grab_start;
  if (!got) {
    sleep_ms(supervisor_.on_grab_failed(link_.get(), static_cast<uint64_t>(grabbed)));
    frames_.next_frame = 0;
    return;
  }
  if (carried_dirty_.whole || !carried_dirty_.rects.empty()) {
    merge_dirty(cpu_frame_.dirty, carried_dirty_, static_cast<int32_t>(cpu_frame_.width),
                static_cast<int32_t>(cpu_frame_.height));
    carried_dirty_ = DirtyRegion{};
    carried_dirty_.whole = false;
  }
  const bool unchanged = !cpu_frame_.dirty.whole && cpu_frame_.dirty.rects.empty();
  if (!unchanged || frames_.refresh) ++frames_.fresh;
  supervisor_.on_grab_ok(link_.get());
  update_geometry(cpu_frame_.width, cpu_frame_.height);

  IEncoderBackend* backend = pipeline_.holder ? pipeline_.holder->backend.get() : nullptr;
  const bool changed = frames_.refresh || !unchanged || (backend && backend->key_frame_pending());
  const bool queue_ok = link_->queued_video() < allowance;
  const int64_t now = now_ms();
  bool refine = false;
  bool encode = false;
  if (changed) {
    if (queue_ok) encode = true;
    else ++frames_.skip_queue;
  } else if (frames_.refine_credits > 0 && !frames_.new_content && now >= frames_.next_refine && queue_ok) {
    encode = refine = true;
  }
  // A new picture left here never reaches the link; what it changed goes
  // with the next picture, since the encoder has not seen it.
  if (changed && !encode) {
    merge_dirty(carried_dirty_, cpu_frame_.dirty, static_cast<int32_t>(cpu_frame_.width),
                static_cast<int32_t>(cpu_frame_.height));
    if (picture_trace_on()) picture_mark(picture_lone_key(), PictureStage::Captured, cpu_frame_.captured_at);
  }
  if (encode) {
    // A refinement encodes the whole unchanged picture again, so that the
    // encoder can improve what it sent before.
    if (refine || frames_.refresh) {
      cpu_frame_.dirty.whole = true;
      cpu_frame_.dirty.rects.clear();
    }
    const int64_t encode_start = now_ms();
    // The next pass may encode once the pace allows: after a new picture one
    // interval after this encode ends, after a refinement at the next pass.
    const int64_t ready_at = refine ? std::max(frames_.next_frame - 1, pass_start + pace.interval)
                                    : encode_start + ahead_.encode_ms + pace.interval - 1;
    grab_ahead(side, rect, grab_ahead_start(encode_start, ready_at, ahead_.grab_ms));
    const int result = pipeline_.encode_cpu(cpu_frame_, params, link_.get());
    const int64_t encoded_at = now_ms();
    if (!refine && result != kEncodeDone)
      merge_dirty(carried_dirty_, cpu_frame_.dirty, static_cast<int32_t>(cpu_frame_.width),
                  static_cast<int32_t>(cpu_frame_.height));
    // The guess above is an average of earlier encodes, and one slow encode
    // (the encoder's opening, a key frame on a busy machine) lifts it for
    // many passes: an encode that ended sooner brings the grab forward, or
    // each of those passes would wait out the guess with nothing to send.
    if (!refine && result == kEncodeDone)
      grab_ahead_.no_later_than(grab_ahead_start(encoded_at, encoded_at + pace.interval - 1, ahead_.grab_ms));
    frames_.work_ms += encoded_at - encode_start;
    ahead_.encode_ms = (ahead_.encode_ms * 3 + (encoded_at - encode_start)) / 4;
    if (result == kEncodeDone) after_encode(refine, encoded_at, encoded_at - encode_start, pace);
    // The grab may run on past the encode when the pace leaves time.
    ahead_.got = grab_ahead_.wait();
    ahead_.done_at = now_ms();
    ahead_.grab_ms = (ahead_.grab_ms * 3 + grab_ahead_.last_grab_ms()) / 4;
    frames_.grab_ms += now_ms() - encoded_at;
  }
  const int64_t after = now_ms();
  if (no_encoder_check()) return;
  frame_stats(false, pace, after);
  sleep_ms(pass_start + pace.interval - now_ms());
  frames_.wait_ms += std::max<int64_t>(0, now_ms() - after);
}

void HostEngine::grab_ahead(uint32_t side, const RECT& rect, int64_t at) {
  ahead_.ready = true;
  ahead_.got = false;
  ahead_.side = side;
  ahead_.rect = rect;
  ahead_.display = capture_.display_id();
  // The worker only reads cpu_frame_ (and clears its dirty list) until it
  // waits for this grab.
  grab_ahead_.start([this, side] { return grab_picture(&ahead_frame_, side, &cpu_frame_); }, at);
}

bool HostEngine::grab_picture(CpuFrame* frame, uint32_t side, const CpuFrame* before) {
  if (!capture_.grab_cpu(frame, side)) return false;
  frame->captured_at = picture_trace_on() ? picture_clock() : 0;
  // GDI delivers whole pictures: what changed is found against the picture
  // before, so that the encoder codes that part alone.
  if (frame->dirty.whole && before && before->size() != 0 && before->width == frame->width &&
      before->height == frame->height && before->stride == frame->stride && before->data() != frame->data())
    frame->dirty = diff_pictures(before->data(), frame->data(), frame->width, frame->height, frame->stride);
  return true;
}

bool HostEngine::take_picture(uint32_t side, const RECT& rect) {
  if (!ahead_.ready) {
    CpuFrame before = std::move(cpu_frame_);
    if (grab_picture(&cpu_frame_, side, &before)) return true;
    cpu_frame_ = std::move(before);
    return false;
  }
  ahead_.ready = false;
  // A picture grabbed for another size or display (the controller picked
  // one, the screen changed), or kept too long by a slow pass, is not sent;
  // what it saw changed is kept.
  const bool same = ahead_.side == side && EqualRect(&ahead_.rect, &rect) && ahead_.display == capture_.display_id();
  if (same && ahead_.got && now_ms() - ahead_.done_at <= kAheadKeepMs) {
    std::swap(cpu_frame_, ahead_frame_);
    return true;
  }
  if (ahead_.got && picture_trace_on())
    picture_mark(picture_lone_key(), PictureStage::Captured, ahead_frame_.captured_at);
  {
    CpuFrame before = std::move(cpu_frame_);
    if (!grab_picture(&cpu_frame_, side, &before)) {
      cpu_frame_ = std::move(before);
      return false;
    }
  }
  if (ahead_.got) {
    if (ahead_frame_.width == cpu_frame_.width && ahead_frame_.height == cpu_frame_.height) {
      merge_dirty(cpu_frame_.dirty, ahead_frame_.dirty, static_cast<int32_t>(cpu_frame_.width),
                  static_cast<int32_t>(cpu_frame_.height));
    } else {
      cpu_frame_.dirty = DirtyRegion{};
    }
  }
  return true;
}

void HostEngine::frame_gpu(const FramePace& pace, const StreamParams& params, uint32_t allowance) {
  ahead_.ready = false;  // the CPU path's picture, when it ran last
  ID3D11Texture2D* texture = nullptr;
  uint32_t width = 0, height = 0;
  bool fresh = false;
  const int64_t grab_start = now_ms();
  const bool got = capture_.grab_texture(&texture, &width, &height, std::min<uint32_t>(pace.interval, kMaxGrabWaitMs),
                                         &fresh);
  const int64_t grabbed = now_ms();
  frames_.grab_ms += grabbed - grab_start;
  if (!got) {
    sleep_ms(supervisor_.on_grab_failed(link_.get(), static_cast<uint64_t>(grabbed)));
    frames_.next_frame = 0;
    return;
  }
  if (fresh) ++frames_.fresh;
  supervisor_.on_grab_ok(link_.get());
  uint32_t target_w = 0, target_h = 0;
  target_size_for(params.quality, width, height, &target_w, &target_h);
  update_geometry(target_w, target_h);
  if (fresh) frames_.new_content = true;

  IEncoderBackend* backend = pipeline_.holder ? pipeline_.holder->backend.get() : nullptr;
  const bool queue_ok = link_->queued_video() < allowance;
  const int64_t now = now_ms();
  bool encoded = false;
  auto run = [&](bool refine) {
    const int64_t encode_start = now_ms();
    const int result = pipeline_.encode_gpu(texture, width, height, params, capture_.device(), link_.get());
    const int64_t done = now_ms();
    frames_.work_ms += done - encode_start;
    if (result == kEncodeDone) {
      after_encode(refine, done, done - encode_start, pace);
      encoded = true;
    }
  };
  if (frames_.new_content || (backend && backend->key_frame_pending())) {
    if (frames_.next_frame != 0 && now < frames_.next_frame) {
      ++frames_.skip_pace;
    } else if (queue_ok) {
      run(false);
    } else {
      ++frames_.skip_queue;
    }
  }
  if (!encoded && frames_.refine_credits > 0 && !frames_.new_content && now >= frames_.next_refine && queue_ok)
    run(true);
  frame_stats(true, pace, now_ms());
}

void HostEngine::after_encode(bool refine, int64_t now, int64_t encode_ms, const FramePace& pace) {
  if (refine) {
    if (frames_.refine_credits > 0) --frames_.refine_credits;
    ++frames_.refined;
    frames_.next_refine = now + kRefineNextMs;
  } else {
    frames_.next_frame = now + pace.interval;
    frames_.new_content = false;
    ++frames_.encoded;
    frames_.encode_ms += encode_ms;
    frames_.burst = (frames_.last_encoded == 0 || now - frames_.last_encoded > kBurstGapMs) ? 1 : frames_.burst + 1;
    frames_.last_encoded = now;
    frames_.refine_credits = (frames_.burst > 2 || pipeline_.last_cap != 0) ? 3 : 1;
    frames_.next_refine = now + kRefineFirstMs;
  }
  ++record_.frames;
  const uint64_t bytes = pipeline_.sync_bytes + pipeline_.async_bytes.exchange(0);
  pipeline_.sync_bytes = 0;
  record_.bytes += bytes;
  frames_.stats_bytes += bytes;
  frames_.refresh = false;
  cpu_frame_.dirty = DirtyRegion{};
}

bool HostEngine::no_encoder_check() {
  // The pipeline paces its open retries on its own clock; how long the
  // session has gone without a picture is counted on the engine's.
  if (pipeline_.open || pipeline_.first_failure == 0) {
    no_encoder_since_ = 0;
    return false;
  }
  const int64_t now = clock();
  if (no_encoder_since_ == 0) {
    no_encoder_since_ = now;
    LOG_WARN("video: the session ends unless an encoder opens within %lld ms", static_cast<long long>(kNoEncoderMs));
  }
  if (now - no_encoder_since_ <= kNoEncoderMs) return false;
  LOG_ERROR("video: no encoder could be opened for %lld ms, ending the session",
            static_cast<long long>(now - no_encoder_since_));
  status_text.notify(L"画面编码启动失败，会话已断开");
  end_pending_ = true;
  refusal_deadline_ = clock() + kRefusalMs;
  forget_peer_identity();
  link_->send_last(make_control(ControlKind::EndSession, other_sessions_.load() > 0 ? kEndNoRoom : kEndCaptureFailed));
  return true;
}

void HostEngine::frame_stats(bool gpu, const FramePace& pace, int64_t now) {
  const int64_t window = now - frames_.stats_start;
  if (window < kStatsWindowMs) return;
  const uint32_t dirty = pipeline_.dirty_count;
  pipeline_.dirty_count = 0;
  const double avg = frames_.encoded ? static_cast<double>(frames_.encode_ms) / frames_.encoded : 0.0;
  char path[256];
  const unsigned long long kbps = window > 0 ? frames_.stats_bytes * 8 / static_cast<uint64_t>(window) : 0;
  const long long other = window - frames_.wait_ms - frames_.grab_ms - frames_.work_ms;
  const UdpSendBusy busy = take_udp_send_busy();
  snprintf(path, sizeof path,
           " path=%s fresh=%u out=%llukbps udp_busy=%u/%ums time: wait=%lld grab=%lld work=%lld other=%lld of %lldms",
           gpu ? "gpu" : "cpu", frames_.fresh, kbps, busy.refused, busy.wait_ms, static_cast<long long>(frames_.wait_ms),
           static_cast<long long>(frames_.grab_ms), static_cast<long long>(frames_.work_ms), std::max(0LL, other),
           static_cast<long long>(window));
  if (gpu) {
    uint32_t async = 0, latency = 0;
    IEncoderBackend* backend = pipeline_.holder ? pipeline_.holder->backend.get() : nullptr;
    if (backend) backend->take_counters(&async, &latency);
    LOG_INFO("host: enc=%u refine=%u avg=%.2fms skip_pace=%u skip_q=%u budget=%ums cap=%u udp=%d async=%u "
             "async_lat=%ums%s",
             frames_.encoded, frames_.refined, avg, frames_.skip_pace, frames_.skip_queue, pace.interval, pace.cap,
             link_->udp_up() ? 1 : 0, async, async ? latency / async : 0u, path);
  } else {
    LOG_INFO("host: enc=%u refine=%u avg=%.2fms skip_pace=%u skip_q=%u budget=%ums cap=%u udp=%d gdi=%d dirty=%u%s",
             frames_.encoded, frames_.refined, avg, frames_.skip_pace, frames_.skip_queue, pace.interval, pace.cap,
             link_->udp_up() ? 1 : 0, capture_.gdi_mode() ? 1 : 0, dirty, path);
  }
  if (pipeline_.check_hevc_speed(frames_.encoded, frames_.encode_ms)) session_flags_ &= ~0x2u;
  frames_.encoded = frames_.refined = frames_.skip_pace = frames_.skip_queue = frames_.fresh = 0;
  frames_.encode_ms = frames_.wait_ms = frames_.grab_ms = frames_.work_ms = 0;
  frames_.stats_bytes = 0;
  frames_.stats_start = now;
}

}  // namespace kelvaron
