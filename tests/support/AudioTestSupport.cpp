/*
 * Records a WASAPI capture endpoint and supplies the arithmetic for making and measuring test
 * tones. The reader's constructor starts a thread that opens the endpoint, then waits up to ten
 * seconds for it to report success or failure. The thread appends packets to one growing buffer,
 * which last() and frames() read under the same mutex. What last() returns is interleaved, the
 * layout the measuring functions expect.
 */
#include "support/AudioTestSupport.h"

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <cmath>
#include <cstring>

#include "core/base/Text.h"
#include "media/audio/AudioDevices.h"
#include "media/audio/AudioSamples.h"

using Microsoft::WRL::ComPtr;

namespace kvtest {

ComScope::ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
ComScope::~ComScope() {
  // S_FALSE, for COM already initialised on this thread, counts as success and needs its own
  // CoUninitialize; a failed call must not be balanced.
  if (SUCCEEDED(hr_)) CoUninitialize();
}

std::string audio_layout() { return kelvaron::get_env("KELVARON_TEST_AUDIO"); }

std::wstring audio_fixture_dir() { return kelvaron::utf8_to_wide(kelvaron::get_env("KELVARON_TEST_AUDIO_DIR")); }

std::wstring capture_endpoint_named(const std::wstring& prefix) {
  for (const kelvaron::CaptureDevice& d : kelvaron::list_capture_devices())
    if (d.name.compare(0, prefix.size(), prefix) == 0) return d.id;
  return {};
}

MonitorReader::MonitorReader(const std::wstring& endpoint_id) : id_(endpoint_id) {
  // The event must exist before the thread starts, because loop() signals it. It is manual-reset
  // and stays set.
  ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = std::thread([this] { loop(); });
  WaitForSingleObject(ready_, 10000);
}

MonitorReader::~MonitorReader() {
  stop_ = true;
  // Join before closing the handle and destroying the samples, since the thread uses both.
  if (thread_.joinable()) thread_.join();
  CloseHandle(ready_);
}

void MonitorReader::loop() {
  // Declared first so that it is destroyed last, after the COM pointers below have released their
  // objects.
  ComScope com;
  ComPtr<IMMDeviceEnumerator> enumerator;
  ComPtr<IMMDevice> device;
  ComPtr<IAudioClient> client;
  ComPtr<IAudioCaptureClient> capture;
  WAVEFORMATEX* format = nullptr;
  // Each step needs the result of the one before, and the chain stops at the first failure. Only a
  // float mix format is accepted, because packets are copied as floats without conversion. The
  // buffer length is in 100 ns units: 2000000 is 200 ms.
  bool good = SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                         __uuidof(IMMDeviceEnumerator),
                                         reinterpret_cast<void**>(enumerator.GetAddressOf()))) &&
              SUCCEEDED(enumerator->GetDevice(id_.c_str(), device.GetAddressOf())) &&
              SUCCEEDED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                         reinterpret_cast<void**>(client.GetAddressOf()))) &&
              SUCCEEDED(client->GetMixFormat(&format)) && kelvaron::is_float_format(format) &&
              SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 2000000, 0, format, nullptr)) &&
              SUCCEEDED(client->GetService(__uuidof(IAudioCaptureClient),
                                           reinterpret_cast<void**>(capture.GetAddressOf()))) &&
              SUCCEEDED(client->Start());
  if (good) {
    // Written before the event is set and not changed afterwards, so the constructor's wait makes
    // them ready to read without the mutex.
    rate_ = format->nSamplesPerSec;
    channels_ = format->nChannels;
  }
  ok_ = good;
  // Signalled on failure as well, or the constructor would sit out its full timeout.
  SetEvent(ready_);
  while (good && !stop_) {
    UINT32 next = 0;
    if (FAILED(capture->GetNextPacketSize(&next))) break;
    if (next == 0) {
      Sleep(5);
      continue;
    }
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    if (FAILED(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const size_t base = samples_.size();
      // The new space is zeroed first, so a packet flagged silent, whose data must be ignored,
      // still takes up its time in the recording.
      samples_.resize(base + static_cast<size_t>(frames) * channels_, 0.0f);
      if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT))
        std::memcpy(samples_.data() + base, data, static_cast<size_t>(frames) * channels_ * sizeof(float));
    }
    capture->ReleaseBuffer(frames);
  }
  if (client) client->Stop();
  // GetMixFormat allocates the format and leaves freeing it to the caller.
  if (format) CoTaskMemFree(format);
}

std::vector<float> MonitorReader::last(size_t frames) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t have = channels_ ? samples_.size() / channels_ : 0;
  const size_t n = std::min(frames, have);
  // For stereo with 3 frames wanted and 100 recorded, this copies the last 6 floats.
  return std::vector<float>(samples_.end() - static_cast<ptrdiff_t>(n * channels_), samples_.end());
}

size_t MonitorReader::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_ ? samples_.size() / channels_ : 0;
}

// The factor 2/n scales the result to the peak: a sine of amplitude 0.5 gives about 0.5 if the
// span holds whole cycles, such as 480 frames of 1000 Hz at 48000 Hz (10 cycles). Other spans leak
// and shift the value.
double tone_amplitude(const std::vector<float>& samples, uint32_t channels, uint32_t channel, uint32_t rate,
                      double freq) {
  const size_t n = channels ? samples.size() / channels : 0;
  if (n == 0) return 0.0;
  double re = 0.0;
  double im = 0.0;
  const double w = 2.0 * 3.14159265358979323846 * freq / rate;
  for (size_t i = 0; i < n; ++i) {
    const double x = samples[i * channels + channel];
    re += x * std::cos(w * i);
    im -= x * std::sin(w * i);
  }
  return 2.0 * std::sqrt(re * re + im * im) / n;
}

// A full-cycle sine of amplitude 0.5 gives about 0.354, its peak divided by the square root of 2.
double rms(const std::vector<float>& samples, uint32_t channels, uint32_t channel) {
  const size_t n = channels ? samples.size() / channels : 0;
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += double(samples[i * channels + channel]) * samples[i * channels + channel];
  return std::sqrt(sum / n);
}

std::vector<float> to_float(const std::vector<int16_t>& samples) {
  std::vector<float> out(samples.size());
  // -32768 maps to exactly -1.0, and 32767 to just under 1.0.
  for (size_t i = 0; i < samples.size(); ++i) out[i] = samples[i] / 32768.0f;
  return out;
}

std::vector<int16_t> sine_frames(size_t frames, uint32_t rate, double freq, const std::vector<double>& amps,
                                 size_t start_frame) {
  const size_t channels = amps.size();
  std::vector<int16_t> out(frames * channels);
  for (size_t f = 0; f < frames; ++f) {
    // `start_frame` carries the phase on: a block of 480 frames followed by one starting at 480
    // joins without a jump.
    const double s = std::sin(2.0 * 3.14159265358979323846 * freq * double(start_frame + f) / rate);
    // An amplitude of 1.0 peaks at 32767, the int16 limit, so amplitudes must not exceed 1.0.
    for (size_t c = 0; c < channels; ++c) out[f * channels + c] = static_cast<int16_t>(std::lround(s * amps[c] * 32767.0));
  }
  return out;
}

}  // namespace kvtest
