/*
 * Answers which HEVC formats this machine decodes, in order of effort: the driver's profile list
 * is asked before a transform is tried or the built-in clip is decoded.
 */
#include "media/decode/DecodeCheck.h"

#include "core/base/Log.h"
#include "media/decode/Hevc444Check.h"
#include "media/decode/HevcD3D11Decoder.h"
#include "media/decode/VideoDecoder.h"

namespace kelvaron {

bool hevc_decodable() {
  return decoder_profile_supported(nullptr, kHevcMainProfile, DXGI_FORMAT_NV12) || hevc_mft_available();
}

bool hevc444_hardware_passes() {
  if (!decoder_profile_supported(nullptr, kHevc444Profile, DXGI_FORMAT_AYUV)) return false;
  const bool passed = hevc444_self_test();
  LOG_INFO("HEVC 4:4:4 hardware decode self-test: %s", passed ? "passed" : "FAILED, not announced");
  return passed;
}

}  // namespace kelvaron
