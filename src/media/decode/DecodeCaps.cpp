#include "media/decode/DecodeCaps.h"

#include <atomic>
#include <mutex>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "media/caps/GpuCaps.h"
#include "media/decode/DecodeCheck.h"
#include "media/encode/EncoderBackend.h"

namespace kelvaron {
namespace {

struct Decision {
  std::mutex mutex;
  bool decided = false;  // under mutex
  bool hevc = false;
  bool hevc444 = false;
  std::atomic<bool> no_record_logged{false};
};

Decision& decision() {
  static Decision d;
  return d;
}

uint32_t bits(bool hevc, bool hevc444) {
  return kDecodeCapsBase | (hevc ? kCapHevc : 0u) | (hevc444 ? kCapHevc444 : 0u);
}

}  // namespace

uint32_t decode_caps(bool hardware_decoding) {
  if (!hardware_decoding) return kDecodeCapsBase;
  Decision& d = decision();
  // Held throughout: a second connection waits for the first one's decision.
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.decided) return bits(d.hevc, d.hevc444);

  const bool forced = get_env("KELVARON_FORCE_HEVC444") == "1";
  bool hevc = false;
  bool candidate = false;
  if (!hevc_turned_off()) {
    GpuCaps caps;
    if (CapsProbe::wait(&caps, kDecodeCapsProbeWaitMs)) {
      hevc = caps.hevc;
      candidate = caps.hevc444;
    } else if (CapsProbe::started()) {
      LOG_WARN("video caps: the GPU probe has not finished, announcing H.264 / VP9 only for this connection");
      return kDecodeCapsBase;  // undecided: the next connection asks again
    } else {
      // The probe is switched off: check here, once.
      hevc = hevc_decodable();
      candidate = hevc && !forced && hevc444_hardware_passes();
    }
  }
  d.hevc = hevc;
  d.hevc444 = hevc && (forced || candidate);
  d.decided = true;
  return bits(d.hevc, d.hevc444);
}

uint32_t announced_decode_caps(bool hardware_decoding) {
  // The checks stay out of the process that shows the interface: a driver
  // that crashes or hangs in them would take it along.
  if (hardware_decoding && !CapsProbe::started() && !CapsProbe::switched_off()) {
    if (!decision().no_record_logged.exchange(true))
      LOG_INFO("video caps: no codec probe record in this process, announcing H.264 / VP9 only");
    return kDecodeCapsBase;
  }
  return decode_caps(hardware_decoding);
}

#if defined(KELVARON_TEST_BUILD)
void decode_caps_reset_for_tests() {
  Decision& d = decision();
  d.no_record_logged = false;
  std::lock_guard<std::mutex> lock(d.mutex);
  d.decided = false;
  d.hevc = false;
  d.hevc444 = false;
}
#endif

}  // namespace kelvaron
