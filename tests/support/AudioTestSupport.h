// Helpers of the audio tests: which PulseAudio layout the test entry runs
// against (tests/fixtures/audio), a raw WASAPI reader of a sink's monitor that
// keeps every channel as float, and tone measurements.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

// COM for the calling thread (multithreaded), undone at the end.
class ComScope {
 public:
  ComScope();
  ~ComScope();
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

// The layout this test entry's PULSE_SERVER points at ("stereo", "six", "r44",
// "r22", "lost"; "none" or empty without a daemon).
std::string audio_layout();
// The fixture's state folder (Windows path), for the "lost" daemon's stop request.
std::wstring audio_fixture_dir();

// The capture endpoint whose friendly name starts with `prefix`; empty if none.
std::wstring capture_endpoint_named(const std::wstring& prefix);

// Records a capture endpoint (a sink's monitor) in its mix format, all
// channels, from a thread of its own, until destroyed.
class MonitorReader {
 public:
  explicit MonitorReader(const std::wstring& endpoint_id);
  ~MonitorReader();
  MonitorReader(const MonitorReader&) = delete;
  MonitorReader& operator=(const MonitorReader&) = delete;

  bool ok() const { return ok_; }
  uint32_t rate() const { return rate_; }
  uint32_t channels() const { return channels_; }
  // The newest `frames` frames recorded, interleaved; fewer when fewer came.
  std::vector<float> last(size_t frames) const;
  size_t frames() const;

 private:
  void loop();

  std::atomic<bool> ok_{false};
  std::atomic<bool> stop_{false};
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  std::wstring id_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::thread thread_;
  HANDLE ready_ = nullptr;
};

// Amplitude of the `freq` component of one channel of interleaved samples
// (a single-bin DFT over the whole span).
double tone_amplitude(const std::vector<float>& samples, uint32_t channels, uint32_t channel, uint32_t rate,
                      double freq);
double rms(const std::vector<float>& samples, uint32_t channels, uint32_t channel);
// int16 variants.
std::vector<float> to_float(const std::vector<int16_t>& samples);

// `frames` of a sine, interleaved int16; channel c gets amplitude amps[c]
// (full scale 1.0).
std::vector<int16_t> sine_frames(size_t frames, uint32_t rate, double freq, const std::vector<double>& amps,
                                 size_t start_frame = 0);

}  // namespace kvtest
