// What the graphics hardware can encode and decode, measured once by the codec
// probe (a child process of this executable) and published to the rest of the
// process as one record; the probe itself and the files it keeps.
//
// Threads: any thread may peek or wait; the record is published once, from the
// probe's own thread. start and stop are called by the process entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvaron {

struct GpuCaps {
  bool hevc = false;        // HEVC decodable (Direct3D 11 HEVC Main to NV12, or an HEVC decoder MFT)
  bool hevc444 = false;     // HEVC 4:4:4 hardware decoding exists and passed its self-test
  int32_t mfgpu_h264 = 0;   // 1 the Media Foundation GPU H.264 encoder opened, -1 it failed, 0 not measured
  int32_t mfgpu_hevc = 0;   // the same for HEVC
  int32_t mfhw_h264 = 0;    // the same for the hardware H.264 encoder fed from memory
  bool failed = false;      // the probe did not deliver a result

  bool operator==(const GpuCaps&) const = default;
};

// The record of a probe child that failed: nothing decodable, every encoder refused.
GpuCaps failed_gpu_caps();

constexpr int64_t kProbeDefaultWaitMs = 20000;
// Cache and answer files larger than this are not read.
constexpr size_t kMaxCapsFileBytes = 64 * 1024;

class CapsProbe {
 public:
  // Starts the probe thread once per process (nothing with
  // KELVARON_NO_CAPS_PROBE=1); it reads the cache or runs `exe_path` with
  // --probe-caps and publishes the record.
  static void start(const std::wstring& exe_path);
  // Process exit: ends a running probe child and joins the probe thread.
  static void stop();

  // Fixes the record for the rest of the process; a later call changes nothing.
  static void publish(const GpuCaps& caps);
  // The published record when the probe was started and has published; never waits.
  static std::optional<GpuCaps> peek();
  // The published record, waiting at most `timeout_ms`; false at once when the
  // probe was never started in this process.
  static bool wait(GpuCaps* out, int64_t timeout_ms);
  // The probe was started in this process (it may not have published yet).
  static bool started();
  // KELVARON_NO_CAPS_PROBE=1: start does nothing and the probe's checks run
  // in the process that needs them.
  static bool switched_off();

#if defined(KELVARON_TEST_BUILD)
  // Forgets everything (after stopping a probe thread), optionally counting
  // the probe as started without running one.
  static void reset_for_tests(bool started);
#endif
};

// "vendor:device:subsystem:revision:a.b.c.d" of the first DXGI adapter with its
// user-mode driver version (0.0.0.0 when that cannot be read); empty without
// an adapter.
std::string adapter_key();

// One compact JSON object, members in key order.
std::string caps_to_json(const GpuCaps& caps, const std::string& key);
// Accepts only an object whose "gpu" is the string `key`; members of another
// type read as false or 0, integers as their sign.
bool caps_from_json(const std::string& text, const std::string& key, GpuCaps* out);

// KELVARON_PROBE_WAIT_MS as first read by this process; 20000 when missing,
// not a decimal number or not positive.
int64_t probe_wait_ms();

}  // namespace kelvaron
