/*
 * Turns captured pictures into encoded video packets on the link, from CPU memory or from a GPU
 * texture. Each picture first gets a rate plan from quality, round trip, loss and queue; configure
 * then keeps, adjusts or reopens the encoder, and deliver sends the output or counts its absence.
 * An asynchronous backend sends through sink instead. The GPU path sets cpu_path when it cannot go
 * on, which tells the caller to use the other path. Optionally the encoded pictures are also
 * dumped to a file.
 */
#include "engine/video/HostEncoderPipeline.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/base/DataDir.h"
#include "core/base/Log.h"
#include "core/base/Paths.h"
#include "core/base/PictureTrace.h"
#include "core/base/Text.h"
#include "core/link/Link.h"
#include "media/capture/Displays.h"

namespace kelvaron {
namespace {

// Read once per process; a later change of the environment has no effect.
bool env_cpu_path() {
  static const bool on = get_env("KELVARON_CPU_PATH") == "1";
  return on;
}
bool env_no_dirty() {
  static const bool on = get_env("KELVARON_NO_DIRTY") == "1";
  return on;
}
int64_t env_hevc_max_ms() {
  static const int64_t value = [] {
    const std::string text = get_env("KELVARON_HEVC_MAX_ENCODE_MS");
    char* end = nullptr;
    const long long v = text.empty() ? 0 : strtoll(text.c_str(), &end, 10);
    // Unset, unreadable, zero and negative values all give 20 ms.
    return v > 0 ? static_cast<int64_t>(v) : int64_t{20};
  }();
  return value;
}

uint32_t clamp_u32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

}  // namespace

// Levels 1 to 3 pick a table entry, 0 or less picks level 1 up to 2304000 pixels and level 2
// above, and higher values use m as Mbit/s, with 1 Mbit/s when m is 0. The result is in bits per
// second.
uint32_t quality_bitrate(int32_t q, uint32_t w, uint32_t h, uint32_t f, uint32_t m, uint32_t c) {
  const uint64_t area = static_cast<uint64_t>(w) * h;
  if (q <= 0) q = area <= 2304000 ? 1 : 2;
  if (q > 3) {
    if (m == 0) return 1000000;
    return std::min(m, kCustomMbpsLimit) * 1000000u;
  }
  static const uint32_t base_kbps[] = {8000, 4000, 1500};
  static const uint32_t max_kbps[] = {24000, 12000, 5000};
  const uint32_t base = base_kbps[q - 1];
  const uint32_t maximum = max_kbps[q - 1];
  const double pixels = (w == 0 || h == 0) ? 2073600.0 : static_cast<double>(area);
  // Scales from 1920x1080 at 60 fps. At level 1 and 60 fps, 1280x720 has a factor of 0.44, raised
  // to 0.75, so 6000 kbps; 3840x2160 has 4, so 32000, cut to the maximum of 24000.
  const double s = std::clamp(pixels / 2073600.0, 0.75, 4.0);
  const double r = std::clamp((f ? f : 60) / 60.0, 0.5, 2.4);
  uint32_t v = static_cast<uint32_t>(std::llround(base * s * r));
  v = std::clamp(v, base / 2, maximum);
  // Full colour gets half as much again, under a maximum raised likewise: 8000 becomes 12000 kbps.
  if (c == 1) v = std::min({v + v / 2, maximum + maximum / 2, 36000u});
  return v * 1000;
}

HostEncoderPipeline::HostEncoderPipeline()
    : holder(new OpenedEncoder), clock(now_ms), queued_video([](Link* l) -> uint64_t { return l ? l->queued_video() : 0; }) {
  cpu_path = env_cpu_path();
}

HostEncoderPipeline::~HostEncoderPipeline() {
  // Cleared before the backend goes, so output that still arrives meanwhile finds no link and is
  // dropped by sink.
  link.store(nullptr);
  OpenedEncoder::destroy(holder);
  holder = nullptr;
}

void HostEncoderPipeline::close_backend() {
  if (holder->backend) holder->backend->close();
  holder->backend.reset();
}

// Returns the pipeline to its starting state for a new session. The holder itself is kept, and
// hw_off is not touched.
void HostEncoderPipeline::reset() {
  link.store(nullptr);
  close_backend();
  open = false;
  cpu_path = env_cpu_path();
  errors = 0;
  no_output_since = last_no_output_log = 0;
  first_failure = next_retry = 0;
  width = height = bitrate = fps = flags = 0;
  colour_444 = false;
  reported_rate = 0;
  rate = base_rtt = window_min_rtt = 0;
  window_start = last_decrease = last_increase = stable_since = 0;
  chooser_window_start = 0;
  chooser_count = 0;
  std::fill(std::begin(buckets), std::end(buckets), 0u);
  bucket_index = 0;
  chooser_last = 0;
  chooser_started = false;
  cap = cap_refresh = 0;
  cap_up_since = 0;
  last_cap = 0;
  last_plan = last_reconfigure = 0;
  sync_bytes = 0;
  async_bytes.store(0);
  dirty_count = 0;
  hevc_slow = 0;
}

// Estimates how fast pictures really come by counting calls in 200 ms windows; a count times 5 is
// a rate per second. The result lies between 60, or the ceiling if lower, and the ceiling.
uint32_t HostEncoderPipeline::choose_frame_rate(int64_t now, uint32_t ceiling) {
  const uint32_t F = ceiling ? ceiling : 60;
  const uint32_t floor_rate = std::min<uint32_t>(F, 60);
  if (!chooser_started) {
    // Filled with the ceiling so that a stream starts at full rate and comes down only as real
    // counts replace these.
    std::fill(std::begin(buckets), std::end(buckets), F);
    chooser_window_start = now;
    chooser_started = true;
  }
  if (now - chooser_window_start >= 200) {
    // Several windows may have passed. After 650 ms with 30 calls, periods is 3: one bucket gets
    // 150, the next two get 0, and the window start moves on by 600 ms, keeping the odd 50.
    const int64_t periods = (now - chooser_window_start) / 200;
    buckets[bucket_index] = chooser_count * 5;
    bucket_index = (bucket_index + 1) % kChooserBuckets;
    for (int64_t k = 1; k < periods && k <= static_cast<int64_t>(kChooserBuckets); ++k) {
      buckets[bucket_index] = 0;
      bucket_index = (bucket_index + 1) % kChooserBuckets;
    }
    chooser_window_start += periods * 200;
    chooser_count = 0;
  }
  ++chooser_count;
  // The busiest window counts, not the average, so a short pause does not lower the rate.
  const uint32_t activity = std::max(chooser_count * 5, *std::max_element(std::begin(buckets), std::end(buckets)));
  const uint32_t candidate = std::clamp(activity, floor_rate, F);
  const uint32_t last = chooser_last;
  // Small changes are ignored to keep the encoder bitrate steady. From 120, a candidate up to 132
  // or down to 96 changes nothing, while 133 or 95 is taken.
  if (last < floor_rate || last > F || candidate > last + last / 10 || candidate < last - last / 5)
    chooser_last = candidate;
  return chooser_last;
}

// Works in four steps: the frame rate, the target bitrate for the quality, the rate the network
// seems to bear, and the frame-rate cap for a weak network. The rate and the cap carry over from
// call to call, so each call is also a step of the control loop.
RatePlan& HostEncoderPipeline::plan_rate(RatePlan& out, uint32_t w, uint32_t h, const StreamParams& p, Link* l,
                                         bool use_chooser) {
  const int64_t now = clock();
  last_plan = now;
  const uint32_t D = display_frame_rate(p.fps_setting);
  out.fps_max = (p.fps == 0 || p.fps >= D) ? D : p.fps;
  if (use_chooser) {
    out.fps = choose_frame_rate(now, out.fps_max);
  } else {
    // Without the chooser this call is not counted as a picture; the last choice is reused if it
    // still fits under the maximum.
    out.fps = (chooser_last != 0 && chooser_last <= out.fps_max) ? chooser_last : out.fps_max;
  }
  out.target = quality_bitrate(p.quality, w, h, out.fps, p.custom_mbps, p.colour);
  if (p.cap_kbps != 0)
    out.target = std::min<uint32_t>(out.target, clamp_u32(static_cast<uint64_t>(std::max(p.cap_kbps, kCapFloorKbps)) * 1000));
  out.queued = queued_video(l);
  // Without the valid flag the loss figure is treated as 0, so it cannot hold the rate down.
  const uint32_t loss = (p.caps & kCapsLossValid) ? p.loss_permille : 0;

  if (out.target == 0) {
    rate = 0;
  } else {
    if (p.rtt_ms != 0) {
      // The base is the lowest round trip seen. Every 10 s it is replaced by the lowest of that
      // window, so a route that has become longer for good stops looking like congestion.
      if (base_rtt == 0 || base_rtt > p.rtt_ms) base_rtt = p.rtt_ms;
      if (window_start == 0) {
        window_start = now;
        window_min_rtt = p.rtt_ms;
      } else {
        window_min_rtt = std::min(window_min_rtt, p.rtt_ms);
        if (now - window_start >= 10000) {
          base_rtt = window_min_rtt;
          window_start = now;
          window_min_rtt = p.rtt_ms;
        }
      }
    }
    const uint32_t excess = p.rtt_ms > base_rtt ? p.rtt_ms - base_rtt : 0;
    const bool severe = excess >= 150 || loss >= 250 || out.queued >= 3;
    // The range between the two tests, such as an excess of 40 ms, holds the rate and restarts the
    // calm period. With a base of 20 ms, a round trip of 90 gives an excess of 70 and a cut to 80
    // percent; 180 gives 160 and a cut to 60 percent.
    const bool decrease = severe || excess >= 60 || loss >= 100 || out.queued >= 2;
    const bool increase = excess <= 25 && loss < 20 && out.queued == 0;
    const bool fast = increase && excess <= 10 && loss <= 5;
    // The first plan starts from the full target.
    uint64_t current = rate ? rate : out.target;
    if (decrease) {
      stable_since = 0;
      // Leaves time for a cut to show in the measurements before the next one: a round trip of 100
      // ms gives 300, 400 gives 800 and 700 gives 1000.
      const int64_t interval = std::max<int64_t>(300, std::min<int64_t>(2 * static_cast<int64_t>(p.rtt_ms), 1000));
      if (last_decrease == 0 || now - last_decrease >= interval) {
        last_decrease = now;
        current = current * (severe ? 60 : 80) / 100;
      }
    } else if (increase) {
      if (stable_since == 0) stable_since = now;
      // Growth needs a second of calm and a second since the last cut, then comes at most every
      // 250 ms. From 8000 kbps a step leads to 8400 when fast, otherwise to 8200.
      if (now - stable_since >= 1000 && (last_decrease == 0 || now - last_decrease >= 1000) &&
          now - last_increase >= 250) {
        last_increase = now;
        current += std::max<uint64_t>(1, fast ? current * 5 / 100 : current * 25 / 1000);
      }
    } else {
      stable_since = 0;
    }
    // Never above the target and not below kRateFloor, unless the target itself is lower.
    rate = clamp_u32(std::max<uint64_t>(std::min<uint64_t>(current, out.target), std::min<uint32_t>(out.target, kRateFloor)));
  }
  out.rate = rate;
  uint64_t encoder_rate = rate;
  // The encoder is configured for fps_max and would spread its bitrate over that many pictures. At
  // 60 of 120 fps a rate of 8000 kbps is therefore passed on as 16000.
  if (out.fps != 0 && out.fps < out.fps_max) encoder_rate = static_cast<uint64_t>(rate) * out.fps_max / out.fps;
  out.encoder_bitrate = static_cast<uint32_t>(std::min<uint64_t>(encoder_rate, kMaxEncoderBitrate));

  // Weak-network frame-rate cap.
  const uint32_t wanted = std::min(quality_bitrate(1, w, h, D, 0, p.colour),
                                   quality_bitrate(p.quality, w, h, D, p.custom_mbps, p.colour));
  if (p.fixed_fps) {
    cap = D;
    cap_refresh = D;
    cap_up_since = 0;
  } else {
    if (cap == 0 || cap > D) cap = D;
    // A cap equal to the old display rate meant no cap, so it follows the new display rate.
    if (cap_refresh != D && cap == cap_refresh) cap = D;
    cap_refresh = D;
    uint32_t wish = D;
    if (wanted != 0 && rate < wanted / 2) {
      // The frame rate falls in proportion once the rate is under half of what is wanted. With
      // 8000 kbps wanted, 2000 available and 60 fps, the ratio is 30 and the step is 30; ratios
      // below 10 stay at 10.
      const double ratio = static_cast<double>(rate) * D / (wanted * 0.5);
      wish = std::min<uint32_t>(D, 10);
      for (uint32_t step : {48u, 40u, 30u, 24u, 20u, 15u, 12u, 10u}) {
        if (step < D && step <= ratio) {
          wish = step;
          break;
        }
      }
    }
    // Lowering takes effect at once, raising only after the wish has stayed above the cap for 2 s,
    // so the frame rate does not swing back and forth.
    if (wish < cap) {
      cap = wish;
      cap_up_since = 0;
    } else if (wish > cap) {
      if (cap_up_since == 0) cap_up_since = now;
      if (now - cap_up_since >= 2000) {
        cap = wish;
        cap_up_since = 0;
      }
    } else {
      cap_up_since = 0;
    }
  }
  // 0 stands for no cap, and only a change is logged.
  const uint32_t published = cap < D ? cap : 0;
  if (published != last_cap) {
    if (published != 0) {
      LOG_INFO("video: %s (%u of %u kbps), frame rate capped at %u fps",
               (p.cap_kbps != 0 && rate >= out.target) ? "bitrate cap" : "weak network", rate / 1000, wanted / 1000,
               published);
    } else if (p.fixed_fps) {
      LOG_INFO("video: fixed frame rate, frame rate cap lifted (%u kbps)", rate / 1000);
    } else {
      LOG_INFO("video: network recovered (%u kbps), frame rate cap lifted", rate / 1000);
    }
    last_cap = published;
  }
  return out;
}

void HostEncoderPipeline::arm_sink(Link* l) {
  // Set before the callback is installed, so the first output already has somewhere to go.
  link.store(l);
  if (holder->backend && holder->backend->is_async()) {
    holder->output = [this](EncodedFrame&& frame) { sink(std::move(frame)); };
    holder->backend->set_output(holder->output);
  }
}

void HostEncoderPipeline::sink(EncodedFrame&& frame) {
  Link* l = link.load();
  if (!l || frame.data.empty()) return;
  dump_stream(frame.data.data(), frame.data.size());
  Packet message = make_video(static_cast<uint8_t>(frame.codec), frame.is_444, frame.hardware, frame.width,
                              frame.height, frame.data.data(), frame.data.size());
  const int64_t queued_at = picture_trace_on() ? picture_clock() : 0;
  if (!l->send(std::move(message))) {
    // Later pictures may refer to the one that was lost, so the encoder is asked for one that
    // stands alone.
    if (holder->backend) holder->backend->request_key_frame();
    return;
  }
  if (queued_at != 0) picture_mark(picture_key(frame.data.data(), frame.data.size()), PictureStage::Queued, queued_at);
  async_bytes.fetch_add(frame.data.size());
  if (frame_tap) frame_tap(frame.codec, frame.width, frame.height, frame.data.data(), frame.data.size());
}

// Returns true when the encoder was closed and opening was tried, even if that failed, so callers
// must also look at open. False means that nothing was reopened: the encoder was kept or adjusted,
// or a retry is not due yet.
bool HostEncoderPipeline::configure(uint32_t w, uint32_t h, uint32_t f, uint32_t fl, uint32_t b, ID3D11Device* device,
                                    Link* l, bool gpu_path) {
  const int64_t now = clock();
  if (open && w == width && h == height && fl == flags) {
    uint32_t n = b;
    const uint32_t B = bitrate;
    const uint32_t diff = n > B ? n - B : B - n;
    // Changes under an eighth are ignored: 8000 to 8900 kbps stays, 8000 to 10000 is applied.
    // Within a second of the last change only a drop of more than a quarter goes through, so
    // congestion is answered quickly.
    if (diff < std::max(B, n) / 8) {
      n = B;
    } else if (n >= B - B / 4 && !(last_reconfigure == 0 || now - last_reconfigure >= 1000)) {
      n = B;
    }
    if (n == B && f == fps) return false;
    // A backend that refuses the change is reopened below with the new values.
    if (holder->backend && holder->backend->reconfigure(n, f)) {
      bitrate = n;
      fps = f;
      last_reconfigure = now;
      return false;
    }
  }
  // Spaces out attempts after a failure. A new size or new flags are tried at once, since they may
  // well succeed.
  if (!open && !gpu_path && first_failure != 0 && now < next_retry && w == width && h == height && fl == flags)
    return false;
  width = w, height = h, bitrate = b, fps = f, flags = fl;
  errors = 0;
  no_output_since = 0;
  last_reconfigure = now;
  link.store(nullptr);
  close_backend();
  const uint32_t default_fps = device ? 60 : 30;
  open = holder->open(device, w, h, b, f ? f : default_fps, fl);
  if (open) {
    // An encoder that cannot take textures is of no use on this path; returning true with open
    // false makes encode_gpu fall back.
    if (gpu_path && !holder->backend->takes_textures()) {
      close_backend();
      open = false;
      return true;
    }
    arm_sink(l);
    first_failure = 0;
    return true;
  }
  // No retry time is set here, because the caller leaves the GPU path after this.
  if (gpu_path) return true;
  if (first_failure == 0) {
    first_failure = now;
    LOG_WARN("video: no encoder could be opened for %ux%u (caps 0x%x), retrying every %lld ms", w, h, fl,
             static_cast<long long>(kOpenRetryMs));
  }
  next_retry = now + kOpenRetryMs;
  return true;
}

void HostEncoderPipeline::log_rate_change(uint32_t previous, const RatePlan& plan, const StreamParams& p,
                                          bool reopened) {
  if (!reopened && previous != 0 && bitrate != previous) {
    LOG_INFO("rate: %u -> %u kbps (encoder %u kbps for %u/%u fps, target %u, rtt %u ms / base %u ms, loss %u permille%s, "
             "queued %zu)",
             reported_rate / 1000, plan.rate / 1000, bitrate / 1000, plan.fps, plan.fps_max, plan.target / 1000,
             p.rtt_ms, base_rtt, p.loss_permille, (p.caps & kCapsLossValid) ? "" : " ignored",
             static_cast<size_t>(plan.queued));
  }
  // Updated only when the encoder runs at the planned bitrate, so the next log line starts from
  // the last rate that was really applied.
  if (bitrate == plan.encoder_bitrate) reported_rate = plan.rate;
}

// Returns kEncodeDone when the picture was sent or there was nothing to send, and kEncodeBusy
// while missing output is still tolerated. kEncodeError means that the send failed or that the
// backend was closed here; open tells the two apart.
int HostEncoderPipeline::deliver(int result, uint32_t w, uint32_t h, Link* l, const char* path) {
  const int64_t now = clock();
  if (result == kEncodeBusy || result == kEncodeError) {
    if (no_output_since == 0) no_output_since = now;
    if (now - last_no_output_log >= 1000) {
      last_no_output_log = now;
      LOG_WARN("%s: no output for %lld ms (last=%s, errors=%d)", path, static_cast<long long>(now - no_output_since),
               result == kEncodeBusy ? "busy" : "error", errors);
    }
    bool reopen = false;
    // Only errors are counted, and a busy result in between does not reset the count. A backend
    // that is merely busy is caught by the silence limit below.
    if (result == kEncodeError && ++errors >= kErrorsBeforeReopen) {
      LOG_WARN("%s: encoder failed %d times in a row, reopening", path, errors);
      reopen = true;
    } else if (now - no_output_since >= kSilenceBeforeReopenMs) {
      LOG_WARN("%s: encoder produced nothing for %lld ms, reopening", path,
               static_cast<long long>(now - no_output_since));
      reopen = true;
    }
    if (reopen) {
      // With open false the next configure opens a fresh encoder.
      link.store(nullptr);
      close_backend();
      open = false;
      errors = 0;
      no_output_since = 0;
      return kEncodeError;
    }
    return kEncodeBusy;
  }
  errors = 0;
  no_output_since = 0;
  // Success without bytes is normal for a backend that hands its pictures to sink.
  if (output.empty()) return kEncodeDone;
  dump_stream(output.data(), output.size());
  IEncoderBackend* backend = holder->backend.get();
  const FrameCodec codec = backend ? backend->codec() : FrameCodec::H264;
  Packet message = make_video(static_cast<uint8_t>(codec), backend && backend->is_444(),
                              backend && backend->is_hardware(), w, h, output.data(), output.size());
  // Taken before the send: the link's thread may write it out at once.
  const int64_t queued_at = picture_trace_on() ? picture_clock() : 0;
  if (!l || !l->send(std::move(message))) {
    picture_end();
    // The receiver misses this picture, so the next one must not depend on it.
    if (backend) backend->request_key_frame();
    return kEncodeError;
  }
  if (queued_at != 0) {
    const uint64_t key = picture_key(output.data(), output.size());
    picture_bind(key);
    picture_mark(key, PictureStage::Queued, queued_at);
    picture_end();
  }
  sync_bytes += output.size();
  if (frame_tap) frame_tap(codec, w, h, output.data(), output.size());
  return kEncodeDone;
}

// Encodes one picture from memory: plans the rate, readies the encoder, prepares the changed
// region and hands the result to deliver.
int HostEncoderPipeline::encode_cpu(const CpuFrame& frame, const StreamParams& p, Link* l) {
  output.clear();
  // The picture's marks until its encoded bytes name it.
  picture_end();
  picture_note_at(PictureStage::Captured, frame.captured_at);
  RatePlan plan;
  plan_rate(plan, frame.width, frame.height, p, l, true);
  uint32_t fl = p.caps | (hw_off ? kFlagHardwareOff : 0) | (p.cap_kbps ? kFlagBitrateCap : 0) | (p.udp ? kFlagUdp : 0);
  // The 4:4:4 formats are offered to the encoder only when full colour is asked for. A change of
  // these flags makes configure reopen the encoder.
  if (p.colour != 1) fl &= ~(kCapHevc444 | kCapVp9_444);
  const uint32_t previous = bitrate;
  const bool reopened = configure(frame.width, frame.height, plan.fps_max, fl, plan.encoder_bitrate, nullptr, l, false);
  colour_444 = p.colour == 1;
  log_rate_change(previous, plan, p, reopened);
  if (!open) return kEncodeError;

  DirtyRegion region = frame.dirty;
  // A new encoder has no earlier picture to build on, and after missing output it may lack changes
  // from the pictures before, so the whole picture is passed as changed.
  if (reopened || no_output_since != 0 || env_no_dirty()) {
    region.whole = true;
    region.rects.clear();
  }
  if (!region.whole) {
    // Overlapping rectangles are counted twice, which can only make the whole picture be chosen
    // sooner.
    uint64_t covered = 0;
    for (const RECT& r : region.rects)
      covered += static_cast<uint64_t>(std::max<LONG>(0, r.right - r.left)) * std::max<LONG>(0, r.bottom - r.top);
    if (covered * 100 >= static_cast<uint64_t>(frame.width) * frame.height * kDirtyWholeShare) {
      region.whole = true;
      region.rects.clear();
    }
  }
  if (!region.whole) {
    ++dirty_count;
    for (RECT& r : region.rects) {
      // Widened to 16-pixel blocks: left 21 becomes 16 and right 37 becomes 48. The limit to width
      // and height keeps the last block inside the picture.
      r.left &= ~15;
      r.top &= ~15;
      r.right = std::min<LONG>((r.right + 15) & ~15, static_cast<LONG>(frame.width));
      r.bottom = std::min<LONG>((r.bottom + 15) & ~15, static_cast<LONG>(frame.height));
    }
  }
  // The encoder reads height rows of stride bytes: a picture that does not
  // hold them is refused rather than read past.
  const uint64_t needed = frame.height == 0 ? 0
                                            : static_cast<uint64_t>(frame.height - 1) * frame.stride +
                                                  static_cast<uint64_t>(frame.width) * 4;
  int result = kEncodeError;
  // The last row needs no padding: 1920x1080 with a stride of 8192 needs 8846848 bytes, not
  // 8847360. A refused picture stays kEncodeError and counts towards reopening.
  if (holder->backend && frame.size() != 0 && frame.stride >= frame.width * 4 && frame.size() >= needed)
    result = holder->backend->encode(frame.data(), static_cast<int32_t>(frame.stride), &output, &region);
  if (result == kEncodeDone && !output.empty()) picture_note(PictureStage::Encoded);
  const int delivered = deliver(result, frame.width, frame.height, l, "cpu");
  picture_end();
  return delivered;
}

// Encodes one texture, scaled down when it is larger than the quality level allows. The encoder is
// configured for the reduced size but receives the texture with its source size.
int HostEncoderPipeline::encode_gpu(ID3D11Texture2D* texture, uint32_t sw, uint32_t sh, const StreamParams& p,
                                    ID3D11Device* device, Link* l) {
  output.clear();
  int32_t q = p.quality;
  if (q <= 0) q = static_cast<uint64_t>(sw) * sh <= 2304000 ? 1 : 2;
  const uint32_t ceiling = q == 2 ? 2560 : (q == 3 ? 1920 : 8192);
  uint64_t ew = sw, eh = sh;
  // The longer side is brought to the limit and the other follows in proportion: 3840x2160 at
  // level 2 becomes 2560x1440, and 3440x1440 at level 3 becomes 1920x803.
  if (sw > ceiling || sh > ceiling) {
    if (sw >= sh) {
      ew = ceiling;
      eh = static_cast<uint64_t>(sh) * ceiling / sw;
    } else {
      eh = ceiling;
      ew = static_cast<uint64_t>(sw) * ceiling / sh;
    }
  }
  // Clearing the lowest bit makes both sides even, so 803 becomes 802; very thin pictures are
  // raised to 16.
  ew = std::max<uint64_t>(ew & ~uint64_t{1}, 16);
  eh = std::max<uint64_t>(eh & ~uint64_t{1}, 16);
  RatePlan plan;
  plan_rate(plan, static_cast<uint32_t>(ew), static_cast<uint32_t>(eh), p, l, true);
  uint32_t fl = p.caps | (hw_off ? kFlagHardwareOff : 0) | (p.cap_kbps ? kFlagBitrateCap : 0) | (p.udp ? kFlagUdp : 0);
  if (p.colour != 1) fl &= ~(kCapHevc444 | kCapVp9_444);
  const uint32_t previous = bitrate;
  const bool reopened = configure(static_cast<uint32_t>(ew), static_cast<uint32_t>(eh), plan.fps_max, fl,
                                  plan.encoder_bitrate, device, l, true);
  colour_444 = p.colour == 1;
  log_rate_change(previous, plan, p, reopened);
  if (reopened && !open) {
    LOG_WARN("no texture-capable GPU encoder, falling back to CPU path");
    // Stays set until reset, so the GPU path is not tried again for each picture.
    cpu_path = true;
    return kEncodeError;
  }
  if (!open) return kEncodeError;
  int result = kEncodeError;
  if (holder->backend && holder->backend->takes_textures())
    result = holder->backend->encode_texture(texture, sw, sh, &output, nullptr);
  const int r = deliver(result, static_cast<uint32_t>(ew), static_cast<uint32_t>(eh), l, "gpu");
  // A failed send also gives kEncodeError but leaves the encoder open, so only a closed encoder
  // leads to the fallback.
  if (r == kEncodeError && !open) {
    LOG_WARN("GPU encoder closed after repeated failures, falling back to CPU path");
    cpu_path = true;
  }
  return r;
}

// Judges one measuring period of pictures encoded in ms altogether. True asks the caller to change
// codec; nothing is switched here. Periods with fewer than 20 pictures say too little and clear
// the count.
bool HostEncoderPipeline::check_hevc_speed(uint32_t pictures, int64_t ms) {
  if (!open || !holder->backend || holder->backend->codec() != FrameCodec::Hevc || pictures < 20) {
    hevc_slow = 0;
    return false;
  }
  const int64_t limit = env_hevc_max_ms();
  // The average is a whole number: with a limit of 20, 419 ms over 20 pictures passes and 420 does
  // not. Two slow periods in a row are needed, so a single spike changes nothing.
  if (ms / pictures > limit) {
    if (++hevc_slow >= 2) {
      LOG_WARN("HEVC encode too slow on this GPU (avg %lld ms/frame over %u frames), switching to H.264",
               static_cast<long long>(ms / pictures), pictures);
      hevc_slow = 0;
      return true;
    }
    return false;
  }
  hevc_slow = 0;
  return false;
}

// ---- Stream dump -----------------------------------------------------------

std::wstring dump_stream_path(const std::string& value, const std::wstring& data_folder) {
  if (value.empty() || data_folder.empty()) return {};
  std::wstring path = utf8_to_wide(value);
  // A drive letter or a leading double backslash marks a full path; anything else is taken as
  // relative to the data folder.
  const bool absolute = path.size() > 2 && (path[1] == L':' || (path[0] == L'\\' && path[1] == L'\\'));
  if (!absolute) path = data_folder + L"\\" + path;
  // Checked as written and again after final_path, and both must lie in the data folder; otherwise
  // the result is empty and there is no dump.
  if (!path_is_within(path, data_folder) || !path_is_within(final_path(path), final_path(data_folder))) return {};
  return path;
}

// Appends each encoded picture to the dump file until kDumpPictures are written. Both deliver and
// sink call it, so the mutex keeps a length and its bytes together.
void dump_stream(const uint8_t* bytes, size_t size) {
  static std::mutex mutex;
  static FILE* file = nullptr;
  static bool decided = false;
  static bool off = false;
  static uint32_t written = 0;
  if (!bytes || size == 0) return;
  std::lock_guard<std::mutex> lock(mutex);
  // Decided once, at the first picture with data; a file that cannot be opened turns the dump off
  // for the rest of the process.
  if (!decided) {
    decided = true;
    const std::string value = get_env("KELVARON_DUMP_STREAM");
    if (value.empty()) {
      off = true;
    } else {
      const std::wstring path = dump_stream_path(value, data_dir());
      if (path.empty()) {
        LOG_WARN("KELVARON_DUMP_STREAM names a file outside the data folder; not dumping");
        off = true;
      } else if (!(file = _wfopen(path.c_str(), L"wb"))) {
        off = true;
      } else {
        LOG_WARN("dumping the first %u encoded pictures to %s", kDumpPictures, wide_to_utf8(path).c_str());
      }
    }
  }
  if (off || !file) return;
  // Each picture follows its length in four bytes, lowest first: 300 is written as 2C 01 00 00.
  const uint8_t length[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                             static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
  fwrite(length, 1, 4, file);
  fwrite(bytes, 1, size, file);
  // Flushed after each picture so that the file is usable even if the process ends abruptly.
  fflush(file);
  if (++written >= kDumpPictures) {
    fclose(file);
    file = nullptr;
    off = true;
  }
}

}  // namespace kelvaron
