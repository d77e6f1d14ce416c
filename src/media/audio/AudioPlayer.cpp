/*
 * Plays decoded audio on the default Windows output device. On the message thread, play_packet
 * decodes and feed opens a device when none fits, then pushes into the ring. On its own thread,
 * render_loop pulls from the ring whenever the device has room, either straight into the WASAPI
 * buffer or through a resampler into the mix format. Device loss travels the other way: the render
 * thread raises device_lost and ends, and the next feed tears the stream down. Plain fields that
 * the render thread reads are written only while no such thread runs.
 */
#include "media/audio/AudioPlayer.h"

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "media/audio/AudioDetail.h"
#include "media/audio/AudioRing.h"
#include "media/audio/AudioSamples.h"
#include "media/audio/Resampler.h"

using Microsoft::WRL::ComPtr;

namespace kelvaron {

namespace {

bool device_gone(HRESULT hr) {
  return hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == AUDCLNT_E_DEVICE_IN_USE || hr == AUDCLNT_E_SERVICE_NOT_RUNNING ||
         hr == AUDCLNT_E_RESOURCES_INVALIDATED;
}

}  // namespace

struct AudioPlayer::Impl {
  ComPtr<IMMDeviceEnumerator> enumerator;
  ComPtr<IMMDevice> endpoint;
  ComPtr<IAudioClient> client;
  ComPtr<IAudioRenderClient> render;
  WAVEFORMATEX* format = nullptr;  // CoTaskMemAlloc; fixed while the render thread runs
  // Rate and channels of the ring's samples. On the mix-format path they can differ from those in
  // format, which describes what the device buffer takes.
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t buffer_frames = 0;
  // Set once Start has succeeded, so close_device stops only a client that was started.
  bool open = false;
  bool engine_converts = false;
  int role = kPlayerMedia;
  // The now_ms() value before which feed drops blocks instead of opening; 0 means no hold-off is
  // pending.
  int64_t reopen_not_before = 0;
  AudioRing ring;
  UniqueHandle event;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> device_lost{false};
  std::atomic<uint64_t> frames_played{0};
  std::vector<int16_t> decoded;  // the message thread's decode buffer
};

AudioPlayer::AudioPlayer() : impl_(std::make_unique<Impl>()) { impl_->ring.reset(0, 0); }

// The thread has to be joined before impl_ goes, because destroying a joinable std::thread ends
// the process.
AudioPlayer::~AudioPlayer() {
  stop();
  decoder_.clear();
}

void AudioPlayer::set_role(int role) { impl_->role = role; }

void AudioPlayer::play_packet(const Packet& message) {
  uint32_t rate = 0;
  uint32_t channels = 0;
  if (!decoder_.decode(message, &impl_->decoded, &rate, &channels)) return;
  if (channels == 0 || impl_->decoded.size() < channels) return;
  feed(impl_->decoded.data(), impl_->decoded.size() / channels, rate, channels, decoder_.gap());
}

void AudioPlayer::feed(const int16_t* frames, size_t count, uint32_t rate, uint32_t channels, bool gap) {
  Impl& s = *impl_;
  if (frames == nullptr || count == 0) return;
  // exchange takes the flag once. stop joins the ended render thread and clears the decoder, so
  // the next message starts a new stream. This block is then dropped by the 500 ms hold-off tested
  // below.
  if (s.device_lost.exchange(false)) {
    stop();
    s.reopen_not_before = now_ms() + kPlayerLostHoldOffMs;
  }
  if (!s.open || rate != s.rate || channels != s.channels) {
    if (s.reopen_not_before != 0 && now_ms() < s.reopen_not_before) return;
    if (!open(rate, channels)) {
      // With 20 ms packets the 2000 ms hold-off drops about 100 packets between tries, so a
      // missing device does not cost an open attempt per packet.
      s.reopen_not_before = now_ms() + kPlayerFailHoldOffMs;
      return;
    }
    s.reopen_not_before = 0;
  }
  s.ring.push(frames, count, gap);
}

// Builds the stream in the order WASAPI needs: endpoint, client, Initialize, event handle, render
// service, silence, Start. The range check comes before close_device, so a refused format leaves a
// running stream alone.
bool AudioPlayer::open(uint32_t rate, uint32_t channels) {
  Impl& s = *impl_;
  if ((rate != 0 && (rate < kPlayerMinRate || rate > kPlayerMaxRate)) || channels > kPlayerMaxChannels) return false;
  close_device();
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(s.enumerator.GetAddressOf()));
  if (FAILED(hr) || !s.enumerator) return false;

  const bool voice = s.role == kPlayerVoice;
  hr = s.enumerator->GetDefaultAudioEndpoint(eRender, voice ? eCommunications : eConsole, s.endpoint.GetAddressOf());
  if ((FAILED(hr) || !s.endpoint) && voice) {
    hr = s.enumerator->GetDefaultAudioEndpoint(eRender, eConsole, s.endpoint.ReleaseAndGetAddressOf());
    if (SUCCEEDED(hr) && s.endpoint) LOG_INFO("audio voice comms endpoint unavailable, using console");
  }
  if (FAILED(hr) || !s.endpoint) {
    s.enumerator.Reset();
    return false;
  }
  log_endpoint(s.endpoint.Get(), voice ? "render-voice" : "render-media");
  if (!s.event) s.event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  s.engine_converts = false;

  // A failed Initialize can leave a client unusable, so each attempt activates a new one.
  auto activate = [&]() {
    s.client.Reset();
    return SUCCEEDED(s.endpoint->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                          reinterpret_cast<void**>(s.client.GetAddressOf()))) &&
           s.client;
  };

  const bool given = rate != 0 && channels != 0;
  const bool force_mix = get_env("KELVARON_AUDIO_MIXFMT") == "1";
  if (given && !force_mix) {
    WAVEFORMATEX own{};
    own.wFormatTag = WAVE_FORMAT_PCM;
    own.nChannels = static_cast<WORD>(channels);
    own.nSamplesPerSec = rate;
    own.wBitsPerSample = 16;
    own.nBlockAlign = static_cast<WORD>(channels * 2);
    own.nAvgBytesPerSec = own.nBlockAlign * rate;
    // AUTOCONVERTPCM lets a shared stream use a format other than the engine's mix format.
    // EVENTCALLBACK requires an event handle to be set before Start.
    const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                        AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    // A voice stream asks for raw mode first and tries once more without it.
    const int tries = voice ? 2 : 1;
    for (int t = 0; t < tries && !s.engine_converts; ++t) {
      const bool raw = voice && t == 0;
      if (!activate()) continue;
      // Refused raw properties end the raw try; on the plain try a refusal is ignored and
      // Initialize goes ahead.
      if (!set_client_properties(s.client.Get(), 0, raw) && raw) continue;
      if (SUCCEEDED(s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kPlayerBuffer100ns, 0, &own, nullptr))) {
        // GetMixFormat returns CoTaskMemAlloc memory, so the copy uses the same allocator and
        // close_device can free either.
        auto* copy = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
        if (copy == nullptr) break;
        *copy = own;
        s.format = copy;
        s.engine_converts = true;
      }
    }
    if (!s.engine_converts) {
      LOG_WARN("audio render autoconvert failed, falling back to mix format");
      if (activate()) set_client_properties(s.client.Get(), 0, false);
    }
  } else if (given) {
    if (activate()) set_client_properties(s.client.Get(), 0, false);
  } else {
    activate();
  }

  if (!s.engine_converts) {
    WAVEFORMATEX* mix = nullptr;
    hr = s.client ? s.client->GetMixFormat(&mix) : E_POINTER;
    if (SUCCEEDED(hr) && mix) {
      // Stored before Initialize so that close_device frees it if that call fails.
      s.format = mix;
      hr = s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, kPlayerBuffer100ns, 0, mix,
                                nullptr);
    }
    if (FAILED(hr) || !s.format) {
      LOG_WARN("audio render 0x%08lx", static_cast<unsigned long>(hr));
      close_device();
      return false;
    }
    if (rate != 0 && rate != s.format->nSamplesPerSec)
      LOG_INFO("audio render: mix-format resample %u Hz -> %u Hz", static_cast<unsigned>(rate),
               static_cast<unsigned>(s.format->nSamplesPerSec));
  }

  UINT32 buffer_frames = 0;
  if (FAILED(s.client->SetEventHandle(s.event.get())) || FAILED(s.client->GetBufferSize(&buffer_frames)) ||
      FAILED(s.client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(s.render.GetAddressOf()))) ||
      !s.render) {
    close_device();
    return false;
  }
  s.buffer_frames = buffer_frames;
  s.rate = rate ? rate : s.format->nSamplesPerSec;
  s.channels = channels ? channels : s.format->nChannels;
  s.ring.reset(s.rate, s.channels);
  s.frames_played = 0;

  // Silence fills the whole buffer before Start, so the device has something to play until the
  // render thread's first refill.
  BYTE* data = nullptr;
  if (SUCCEEDED(s.render->GetBuffer(buffer_frames, &data)) && data) {
    const size_t align = s.format->nBlockAlign ? s.format->nBlockAlign : s.channels * 2u;
    std::memset(data, 0, align * buffer_frames);
    s.render->ReleaseBuffer(buffer_frames, AUDCLNT_BUFFERFLAGS_SILENT);
  }

  // Has to be true before the thread starts, or render_loop could leave at its first test.
  s.running = true;
  s.thread = std::thread([this] { render_loop(); });
  if (FAILED(s.client->Start())) {
    s.running = false;
    SetEvent(s.event.get());
    s.thread.join();
    close_device();
    return false;
  }
  s.open = true;
  LOG_INFO("audio render %s %u Hz %u ch (%s), jitter buffer %u ms", voice ? "voice" : "media",
           static_cast<unsigned>(s.rate), static_cast<unsigned>(s.channels),
           s.engine_converts ? "engine resamples" : "mix format", static_cast<unsigned>(kRingPrimeMs));
  return true;
}

void AudioPlayer::stop() {
  decoder_.clear();
  close_device();
}

// The order matters. running goes false before the event is set, so the woken thread sees it. The
// join comes before the interfaces and format are released, because the thread uses them.
// device_lost is cleared after the join, since the thread could raise it until then. Resetting the
// ring discards what was still queued.
void AudioPlayer::close_device() {
  Impl& s = *impl_;
  s.running = false;
  if (s.event) SetEvent(s.event.get());
  if (s.thread.joinable()) s.thread.join();
  s.device_lost = false;
  if (s.open && s.client) s.client->Stop();
  s.open = false;
  s.render.Reset();
  s.client.Reset();
  s.endpoint.Reset();
  s.enumerator.Reset();
  if (s.format) CoTaskMemFree(s.format);
  s.format = nullptr;
  s.buffer_frames = 0;
  s.ring.reset(0, 0);
}

PlayerStats AudioPlayer::stats() const {
  const Impl& s = *impl_;
  PlayerStats out;
  out.open = s.open;
  if (!s.open) return out;
  out.engine_converts = s.engine_converts;
  out.stream_rate = s.format ? s.format->nSamplesPerSec : 0;
  out.frames_played = s.frames_played.load();
  const RingCounters c = s.ring.counters();
  out.queued = static_cast<uint32_t>(c.queued);
  out.underruns = c.underruns;
  out.skips = c.skips;
  out.dropped = c.dropped;
  return out;
}

void AudioPlayer::render_loop() {
  Impl& s = *impl_;
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Resampler resampler;
  std::vector<int16_t> converted;
  std::vector<int16_t> pulled;
  const WAVEFORMATEX* format = s.format;
  // Mix formats other than 32-bit float and 16-bit integer are played as silence, though the ring
  // is still drained.
  const bool float_out = is_float_format(format) && format->wBitsPerSample == 32;
  const bool int16_out = !is_float_format(format) && format->wBitsPerSample == 16;
  const uint32_t device_channels = format->nChannels;
  const uint32_t player_channels = s.channels;

  // Only raises the flag: close_device joins this thread, so it cannot be called from here.
  auto lost = [&](HRESULT hr) {
    if (!device_gone(hr)) return false;
    LOG_WARN("audio render device lost 0x%08lx, will reopen", static_cast<unsigned long>(hr));
    s.device_lost = true;
    return true;
  };

  while (s.running) {
    // A timeout is handled like an event, so a missed signal delays the refill by about 50 ms
    // instead of stalling playback.
    const DWORD wait = WaitForSingleObject(s.event.get(), kPlayerWaitMs);
    if (!s.running) break;
    if ((wait != WAIT_OBJECT_0 && wait != WAIT_TIMEOUT) || !s.client || !s.render) continue;
    UINT32 padding = 0;
    HRESULT hr = s.client->GetCurrentPadding(&padding);
    if (FAILED(hr)) {
      if (lost(hr)) break;
      continue;
    }
    // Padding is what the device has yet to play: a 2400-frame buffer with 1920 queued leaves 480,
    // or 10 ms at 48 kHz.
    const uint32_t free = s.buffer_frames > padding ? s.buffer_frames - padding : 0;
    if (free == 0) continue;
    BYTE* data = nullptr;
    hr = s.render->GetBuffer(free, &data);
    if (FAILED(hr)) {
      if (lost(hr)) break;
      continue;
    }
    if (data == nullptr) continue;
    DWORD flags = 0;
    if (s.engine_converts) {
      s.ring.pull(reinterpret_cast<int16_t*>(data), free);
    } else {
      uint32_t source = s.rate;
      uint32_t target = format->nSamplesPerSec ? format->nSamplesPerSec : s.rate;
      uint32_t channels = player_channels;
      if (source == 0 || target == 0 || channels == 0) source = target = channels = 0;
      if (source != resampler.source_rate() || target != resampler.target_rate() || channels != resampler.channels()) {
        resampler.configure(source, target, channels);
        converted.clear();
      }
      const size_t have = channels ? converted.size() / channels : 0;
      if (channels && have < free) {
        const uint64_t want = free - have;
        // Only the shortfall is fetched: with 2 frames left over and 480 free, want is 478, and
        // input_needed turns that into source frames.
        const uint64_t pull = source == 0 ? 0 : resampler.input_needed(want);
        if (pull > 0) {
          pulled.resize(static_cast<size_t>(pull) * channels);
          s.ring.pull(pulled.data(), static_cast<size_t>(pull));
          resampler.process(pulled.data(), static_cast<size_t>(pull), &converted);
        }
      }
      // Zeros make up whatever the resampler did not deliver, so the copy loop and the erase below
      // stay inside the vector.
      if (converted.size() < static_cast<size_t>(free) * std::max<uint32_t>(channels, 1))
        converted.resize(static_cast<size_t>(free) * std::max<uint32_t>(channels, 1), 0);
      if (float_out || int16_out) {
        for (uint32_t f = 0; f < free; ++f) {
          const int16_t* src = converted.data() + static_cast<size_t>(f) * std::max<uint32_t>(channels, 1);
          for (uint32_t j = 0; j < device_channels; ++j) {
            // Device channels beyond the stream's repeat channel 0, so mono reaches both sides of
            // a stereo device; surplus stream channels are left out.
            const int16_t v = (channels == 0) ? 0 : src[j < channels ? j : 0];
            if (float_out) {
              const float out = v / 32768.0f;
              std::memcpy(data + (static_cast<size_t>(f) * device_channels + j) * 4, &out, 4);
            } else {
              std::memcpy(data + (static_cast<size_t>(f) * device_channels + j) * 2, &v, 2);
            }
          }
        }
      } else {
        flags = AUDCLNT_BUFFERFLAGS_SILENT;
      }
      // Converted frames beyond `free` stay at the front for the next pass.
      converted.erase(converted.begin(),
                      converted.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(free) * std::max<uint32_t>(channels, 1)));
    }
    s.render->ReleaseBuffer(free, flags);
    s.frames_played += free;
  }
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace kelvaron
