// The encoder configuration: low-latency settings over the driver's preset and
// the rate control with its QP limits.
#include <algorithm>
#include <cmath>
#include <limits>

#include "media/nvenc/NvencBackend.h"

namespace kelvaron::nvenc {
namespace {

constexpr uint32_t kPresetP1Pixels = 2560 * 1440;  // from here on the faster preset
constexpr uint32_t kPresetP1Fps = 90;

uint32_t qp_limit(uint32_t base, uint32_t span, double m) {
  return base + static_cast<uint32_t>(std::lround(span * m));  // halves away from zero
}

void set_vui(NV_ENC_VUI_PARAMETERS* vui) {
  vui->videoSignalTypePresentFlag = 1;
  vui->videoFormat = kVuiFormatUnspecified;
  vui->videoFullRangeFlag = 1;  // the capture conversions produce full range
  vui->colourDescriptionPresentFlag = 1;
  vui->colourPrimaries = kVuiBt709;
  vui->transferCharacteristics = kVuiBt709;
  vui->colourMatrix = kVuiBt709;
}

}  // namespace

GUID nvenc_preset(uint32_t width, uint32_t height, uint32_t fps) {
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  return (fps >= kPresetP1Fps || pixels >= kPresetP1Pixels) ? kPresetP1 : kPresetP4;
}

void nvenc_rate_control(NV_ENC_RC_PARAMS* rc, uint32_t bitrate, uint32_t fps, uint32_t width, uint32_t height,
                        bool is_444, bool no_qp_cap) {
  const uint32_t rate = fps ? fps : 60;
  const uint32_t per_frame = bitrate / rate;
  rc->rateControlMode = kRcVbr;
  rc->averageBitRate = bitrate;
  rc->maxBitRate = bitrate;
  // Two pictures of buffer keep every picture's latency to about one encode.
  const uint64_t buffer = per_frame ? 2ull * per_frame : bitrate / 30;
  rc->vbvBufferSize = static_cast<uint32_t>(std::min<uint64_t>(buffer, std::numeric_limits<uint32_t>::max()));
  rc->vbvInitialDelay = per_frame ? per_frame : rc->vbvBufferSize / 2;
  rc->enableMinQP = 1;
  rc->enableMaxQP = 1;
  rc->enableAQ = 1;
  rc->aqStrength = is_444 ? 10 : 8;
  rc->enableLookahead = 0;
  rc->enableTemporalAQ = 0;
  rc->zeroReorderDelay = 1;
  const double m = no_qp_cap ? 1.0 : quality_scale(bitrate, width, height, rate);
  if (is_444) {
    rc->minQP = {4, 4, 2};
    rc->maxQP = {qp_limit(28, 23, m), qp_limit(28, 23, m), qp_limit(24, 27, m)};
  } else {
    rc->minQP = {10, 10, 8};
    rc->maxQP = {qp_limit(37, 14, m), qp_limit(37, 14, m), qp_limit(32, 19, m)};
  }
  rc->lowDelayKeyFrameScale = 4;
  rc->multiPass = kMultiPassDisabled;
}

void nvenc_config(NV_ENC_CONFIG* config, const NvencRequest& request) {
  const bool hevc = request.codec_index == 1;
  const bool is_444 = request.is_444 != 0;
  const uint32_t fps = request.fps ? request.fps : 60;
  config->profileGUID = hevc ? (is_444 ? kProfileHevcFrext : kProfileHevcMain) : kProfileH264High;
  config->gopLength = kInfiniteGop;  // key frames only on request
  config->frameIntervalP = 1;        // no B-frames
  nvenc_rate_control(&config->rcParams, request.bitrate, request.fps, request.width, request.height, is_444,
                     request.bitrate_cap != 0);
  // Over UDP a lost picture heals by intra refresh instead of waiting for a key frame.
  const bool udp = request.over_udp != 0;
  if (hevc) {
    NV_ENC_CONFIG_HEVC& c = config->encodeCodecConfig.hevcConfig;
    c.repeatSPSPPS = 1;
    c.idrPeriod = kInfiniteGop;
    c.chromaFormatIDC = is_444 ? 3 : 1;
    c.enableIntraRefresh = udp ? 1 : 0;
    c.intraRefreshPeriod = udp ? fps : 0;
    c.intraRefreshCnt = udp ? fps / 4 : 0;
    set_vui(&c.hevcVUIParameters);
  } else {
    NV_ENC_CONFIG_H264& c = config->encodeCodecConfig.h264Config;
    c.repeatSPSPPS = 1;
    c.idrPeriod = kInfiniteGop;
    c.chromaFormatIDC = is_444 ? 3 : 1;
    c.enableIntraRefresh = udp ? 1 : 0;
    c.intraRefreshPeriod = udp ? fps : 0;
    c.intraRefreshCnt = udp ? fps / 4 : 0;
    c.maxNumRefFrames = 1;
    set_vui(&c.h264VUIParameters);
  }
}

}  // namespace kelvaron::nvenc
