/*
 * Turns BGRA pictures into VP9 frames through libvpx. open_encoder has to succeed first: it stores
 * the configuration, size, rate and chroma form that set_bitrate and encode then work from. For
 * each picture, encode passes on an active map if only part changed, converts the pixels into
 * planar YUV and collects the packets. Two flags carry state between pictures: force_key holds a
 * key frame request until libvpx has accepted a picture, and map_in_use remembers that an earlier
 * map still has to be replaced or removed.
 */
#include "media/encode/VpxCodec.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <bit>

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <vpx/vp8cx.h>

#include "core/base/Log.h"
#include "core/base/PictureTrace.h"

namespace kelvaron {
namespace {

// Written without a lock: a second warning in a race is harmless.
std::atomic<bool> active_map_warned{false};

const char* codec_error(vpx_codec_ctx_t* ctx) {
  const char* text = vpx_codec_error(ctx);
  return text ? text : "";
}

}  // namespace

std::unique_ptr<VpxCodec> make_vpx_codec() {
  auto codec = std::make_unique<VpxCodec>();
  codec->fps = 30;
  codec->force_key = true;
  return codec;
}

// The ready flags guard the destroy calls, so closing twice or before any opening is harmless.
void VpxCodec::close() {
  if (encoder_ready) vpx_codec_destroy(&encoder);
  if (decoder_ready) vpx_codec_destroy(&decoder);
  encoder_ready = false;
  decoder_ready = false;
  frame_counter = 0;
  width = 0;
  height = 0;
}

unsigned vp9_encode_threads(unsigned cores) { return std::clamp(cores, 1u, kVp9MaxEncodeThreads); }

// Counts the bits of the process affinity mask, so a process confined to mask 0x0F gets 4. A
// failed query or an empty mask counts as one core.
unsigned usable_cores() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
}

// Raises the quantizer ceiling towards 63 as bits per pixel run short. At 1920x1080, 30 fps and
// 1,000,000 bits per second the scale is about 0.45, so 4:2:0 gives 36 + 12 = 48. With `capped`
// the ceiling is 63 at any rate, leaving the encoder full room to stay within the bitrate.
uint32_t vp9_max_quantizer(bool is_444, uint32_t bitrate, uint32_t width, uint32_t height, uint32_t fps,
                           bool capped) {
  const uint32_t base = is_444 ? 28 : 36;
  const double s = capped ? 1.0 : quality_scale(bitrate, width, height, fps);
  return base + static_cast<uint32_t>((63 - base) * s + 0.5);
}

bool VpxCodec::open_encoder(uint32_t w, uint32_t h, uint32_t bitrate, uint32_t rate, bool want_444, bool cap) {
  if (encoder_ready) {
    vpx_codec_destroy(&encoder);
    encoder_ready = false;
  }
  frame_counter = 0;
  // Odd sizes lose their last column or row, because I420 chroma planes are half the size in both
  // directions: 1367 becomes 1366.
  w &= ~1u;
  h &= ~1u;
  if (w < 16 || h < 16) return false;
  if (rate == 0) rate = 30;

  vpx_codec_enc_cfg_t cfg{};
  if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK) {
    LOG_WARN("VP9 default configuration unavailable");
    return false;
  }
  cfg.g_w = w;
  cfg.g_h = h;
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = static_cast<int>(rate);
  cfg.g_pass = VPX_RC_ONE_PASS;
  // Without lookahead a picture's packet is ready right after its own encode call, which is where
  // encode() collects it.
  cfg.g_lag_in_frames = 0;
  cfg.g_error_resilient = 1;
  cfg.g_threads = vp9_encode_threads(usable_cores());
  cfg.g_profile = want_444 ? 1 : 0;
  cfg.rc_end_usage = VPX_VBR;
  cfg.rc_target_bitrate = std::max(kVp9MinBitrateKbps, bitrate / 1000);
  cfg.rc_min_quantizer = want_444 ? 0 : 4;
  cfg.rc_max_quantizer = vp9_max_quantizer(want_444, bitrate, w, h, rate, cap);
  cfg.rc_undershoot_pct = 90;
  cfg.rc_overshoot_pct = 100;
  cfg.rc_buf_sz = 500;
  cfg.rc_buf_initial_sz = 250;
  cfg.rc_buf_optimal_sz = 400;
  // Frame dropping stays off because encode() reports a picture without output as a failure.
  cfg.rc_dropframe_thresh = 0;
  cfg.kf_mode = VPX_KF_AUTO;
  cfg.kf_min_dist = 0;
  cfg.kf_max_dist = 8 * rate;

  if (vpx_codec_enc_init(&encoder, vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK) {
    LOG_WARN("VP9 init %s", codec_error(&encoder));
    return false;
  }
  vpx_codec_control(&encoder, VP8E_SET_CPUUSED, rate >= 90 ? 7 : 6);
  vpx_codec_control(&encoder, VP9E_SET_TUNE_CONTENT, 1);
  vpx_codec_control(&encoder, VP9E_SET_AQ_MODE, 0);
  vpx_codec_control(&encoder, VP9E_SET_ROW_MT, 1);
  vpx_codec_control(&encoder, VP9E_SET_TILE_COLUMNS, 2);

  config = cfg;
  encoder_ready = true;
  width = w;
  height = h;
  fps = rate;
  is_444 = want_444;
  capped = cap;
  frame_counter = 0;
  force_key = true;
  map_in_use = false;
  LOG_INFO("VP9 %s %ux%u @ %u kbps %u fps, %u threads", want_444 ? "I444" : "I420", w, h, cfg.rc_target_bitrate, rate,
           cfg.g_threads);
  return true;
}

bool VpxCodec::set_bitrate(uint32_t bitrate) {
  if (!encoder_ready || bitrate == 0) return false;
  // Changes are made on a copy, so a refused update leaves `config` as the encoder last accepted
  // it. The quantizer uses the opening frame rate, which matches the scaled bitrate from
  // VpxBackend: opened at 30 fps, a request for 1 Mbps at 15 fps arrives here as 2 Mbps, the same
  // bits per pixel.
  vpx_codec_enc_cfg_t cfg = config;
  cfg.rc_target_bitrate = std::max(kVp9MinBitrateKbps, bitrate / 1000);
  cfg.rc_max_quantizer = vp9_max_quantizer(is_444, bitrate, width, height, fps, capped);
  if (vpx_codec_enc_config_set(&encoder, &cfg) != VPX_CODEC_OK) {
    LOG_WARN("VP9 set bitrate %s", codec_error(&encoder));
    return false;
  }
  config = cfg;
  LOG_INFO("VP9 reconfigure %u kbps (max q %u)", cfg.rc_target_bitrate, cfg.rc_max_quantizer);
  return true;
}

// Marks each 16x16 block that a rectangle touches, rounding outwards: left 10 and right 33 mark
// columns 0 to 2. Unmarked blocks stay 0 and count as unchanged.
void build_active_map(const DirtyRegion& dirty, uint32_t cols, uint32_t rows, std::vector<uint8_t>* map) {
  map->assign(static_cast<size_t>(rows) * cols, 0);
  for (const RECT& r : dirty.rects) {
    // Rectangles may reach outside the picture: only blocks of the grid count.
    const int64_t top = std::max<int64_t>(0, r.top / 16);
    const int64_t bottom = std::min<int64_t>(rows, (static_cast<int64_t>(r.bottom) + 15) / 16);
    const int64_t left = std::max<int64_t>(0, r.left / 16);
    const int64_t right = std::min<int64_t>(cols, (static_cast<int64_t>(r.right) + 15) / 16);
    for (int64_t y = top; y < bottom; ++y)
      for (int64_t x = left; x < right; ++x) (*map)[static_cast<size_t>(y) * cols + static_cast<size_t>(x)] = 1;
  }
}

bool VpxCodec::encode(const uint8_t* bgra, int32_t stride, std::vector<uint8_t>* out, const DirtyRegion* dirty) {
  if (!encoder_ready || !bgra || !out) return false;
  out->clear();
  if (stride < 0 || static_cast<uint64_t>(stride) < static_cast<uint64_t>(width) * 4) return false;

  const uint32_t cols = (width + 15) / 16;
  const uint32_t rows = (height + 15) / 16;
  bool use_map = false;
  if (dirty && !dirty->whole && !force_key) {
    build_active_map(*dirty, cols, rows, &active_map);
    use_map = true;
  }
  // A whole picture after a mapped one also needs this call: the null map switches the old one
  // off, which would otherwise keep blocks inactive.
  if (use_map || map_in_use) {
    vpx_active_map_t map{};
    map.active_map = use_map ? active_map.data() : nullptr;
    map.rows = rows;
    map.cols = cols;
    if (vpx_codec_control(&encoder, VP8E_SET_ACTIVEMAP, &map) != VPX_CODEC_OK) {
      if (!active_map_warned.exchange(true))
        LOG_WARN("VP9 active map unsupported (%s); encoding whole frames", codec_error(&encoder));
      use_map = false;
    }
  }
  map_in_use = use_map;

  const size_t luma = static_cast<size_t>(width) * height;
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  int converted;
  if (is_444) {
    planes.resize(luma * 3);
    uint8_t* y = planes.data();
    converted = libyuv::ARGBToI444(bgra, stride, y, w, y + luma, w, y + 2 * luma, w, w, h);
  } else {
    // The three planes lie back to back without padding. At 1920x1080, U starts at byte 2,073,600
    // and V at 2,592,000.
    planes.resize(luma * 3 / 2);
    uint8_t* y = planes.data();
    uint8_t* u = y + luma;
    uint8_t* v = u + luma / 4;
    converted = libyuv::ARGBToI420(bgra, stride, y, w, u, w / 2, v, w / 2, w, h);
  }
  if (converted != 0) return false;
  picture_note(PictureStage::Converted);

  vpx_image_t image;
  // The image only points into `planes`, and alignment 1 matches the unpadded rows written above.
  if (!vpx_img_wrap(&image, is_444 ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420, width, height, 1, planes.data()))
    return false;
  const vpx_codec_pts_t pts = static_cast<vpx_codec_pts_t>(frame_counter++);
  const vpx_enc_frame_flags_t flags = force_key ? VPX_EFLAG_FORCE_KF : 0;
  if (vpx_codec_encode(&encoder, &image, pts, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    LOG_WARN("VP9 encode %s", codec_error(&encoder));
    return false;
  }
  // Cleared only once the encoder has taken the picture, so a failed call leaves the key frame
  // request standing for the next one.
  force_key = false;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&encoder, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT || packet->data.frame.sz == 0) continue;
    const auto* bytes = static_cast<const uint8_t*>(packet->data.frame.buf);
    // Packet memory belongs to the encoder, so the bytes are copied out before its next call.
    out->insert(out->end(), bytes, bytes + packet->data.frame.sz);
  }
  return !out->empty();
}

}  // namespace kelvaron
