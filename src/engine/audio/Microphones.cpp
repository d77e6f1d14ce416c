/*
 * Opens the microphone, polls it until samples come or the window closes, and logs the result with
 * the last format reported. The capture is released on both ways out.
 */
#include "engine/audio/Microphones.h"

#include <windows.h>

#include <cstdint>
#include <vector>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "media/audio/AudioCapture.h"

namespace kelvaron {
namespace {

constexpr int64_t kMicCheckWindowMs = 600;
constexpr DWORD kMicCheckPollMs = 5;

}  // namespace

void microphone_check() {
  AudioCapture capture;
  if (!capture.open(kCaptureMicrophone)) {
    LOG_INFO("microphone check: could not be opened");
    capture.release();
    return;
  }
  std::vector<int16_t> samples;
  uint32_t rate = 0;
  uint32_t channels = 0;
  bool arrived = false;
  const int64_t start = now_ms();
  while (now_ms() < start + kMicCheckWindowMs) {
    bool error = false;
    uint32_t r = 0;
    uint32_t c = 0;
    const bool got = capture.read(&samples, &r, &c, &error);
    // A read that reports no format leaves the earlier one standing, so the log shows 0 Hz only
    // when no read reported a rate.
    if (r != 0 || c != 0) {
      rate = r;
      channels = c;
    }
    if (got && !samples.empty()) {
      arrived = true;
      break;
    }
    Sleep(kMicCheckPollMs);
  }
  capture.stop();
  LOG_INFO("microphone check: opened, %s (%u Hz, %u ch)", arrived ? "audio is coming in" : "no audio arrived in time",
           rate, channels);
  capture.release();
}

}  // namespace kelvaron
