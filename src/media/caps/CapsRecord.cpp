#include <chrono>

#include "media/caps/CapsProbeState.h"
#include "media/caps/GpuCaps.h"

namespace kelvaron {

CapsProbeState& caps_probe_state() {
  // Never destroyed: a probe thread that was not stopped must not meet a
  // destroyed state (or a joinable thread's destructor) at process exit.
  static CapsProbeState* const state = new CapsProbeState;
  return *state;
}

GpuCaps failed_gpu_caps() {
  GpuCaps caps;
  caps.mfgpu_h264 = -1;
  caps.mfgpu_hevc = -1;
  caps.mfhw_h264 = -1;
  caps.failed = true;
  return caps;
}

void CapsProbe::publish(const GpuCaps& caps) {
  CapsProbeState& s = caps_probe_state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.published) return;  // the record never changes once readers may have seen it
    s.record = caps;
    s.published = true;
  }
  s.published_cv.notify_all();
}

std::optional<GpuCaps> CapsProbe::peek() {
  CapsProbeState& s = caps_probe_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.started || !s.published) return std::nullopt;
  return s.record;
}

bool CapsProbe::started() {
  CapsProbeState& s = caps_probe_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.started;
}

bool CapsProbe::wait(GpuCaps* out, int64_t timeout_ms) {
  CapsProbeState& s = caps_probe_state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.started) return false;
  if (!s.published) {
    if (timeout_ms < 1) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    s.published_cv.wait_until(lock, deadline, [&] { return s.published; });
    // Published at the deadline still counts.
    if (!s.published) return false;
  }
  if (out) *out = s.record;
  return true;
}

#if defined(KELVARON_TEST_BUILD)
void CapsProbe::reset_for_tests(bool started) {
  stop();
  CapsProbeState& s = caps_probe_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.started = started;
  s.published = false;
  s.record = GpuCaps{};
  s.stopping = false;
}
#endif

}  // namespace kelvaron
