// The workloads of the audio benchmark, shared by the Windows build
// (bench/audio_rtf.cpp, run under Wine) and the native Linux build
// (bench/native/audio_rtf.cpp), so both time exactly the same work: the
// resampler on 10 ms blocks and Opus on 20 ms frames with the sender's
// settings. Each returns the best of three real-time factors (processing time
// divided by the audio's duration; below 1 is faster than real time).
#pragma once

#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "media/audio/Resampler.h"

namespace audio_bench {

constexpr double kSeconds = 20.0;  // of audio per timed run
constexpr double kPi = 3.14159265358979323846;
constexpr int kRuns = 3;

struct Figure {
  std::string name;
  double rtf;
};

// Something like music: three tones and a little noise, per channel.
inline std::vector<int16_t> music(uint32_t rate, uint32_t channels, double seconds) {
  const size_t frames = static_cast<size_t>(rate * seconds);
  std::vector<int16_t> out(frames * channels);
  uint32_t noise = 1;
  for (size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / rate;
    for (uint32_t c = 0; c < channels; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const double v = 0.3 * std::sin(2 * kPi * (220.0 + 110 * c) * t) + 0.2 * std::sin(2 * kPi * 1375.0 * t) +
                       0.1 * std::sin(2 * kPi * 5200.0 * t) + 0.02 * (static_cast<int32_t>(noise >> 16) - 32768) / 32768.0;
      out[f * channels + c] = static_cast<int16_t>(v * 32767);
    }
  }
  return out;
}

template <typename Fn>
double best_rtf(double audio_seconds, Fn&& work) {
  double best = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, spent / audio_seconds);
  }
  return best;
}

inline Figure resampler(uint32_t source, uint32_t target, uint32_t channels) {
  const std::vector<int16_t> input = music(source, channels, kSeconds);
  const size_t block = source / 100;
  const size_t frames = input.size() / channels;
  std::vector<int16_t> out;
  out.reserve(static_cast<size_t>(frames * (double(target) / source) + 1024) * channels);
  const double rtf = best_rtf(kSeconds, [&] {
    kelvaron::Resampler r;
    r.configure(source, target, channels);
    out.clear();
    for (size_t at = 0; at + block <= frames; at += block) r.process(input.data() + at * channels, block, &out);
  });
  return {"resample " + std::to_string(source) + "->" + std::to_string(target) + " ch" + std::to_string(channels), rtf};
}

// Opus with the audio sender's settings: voice (mono VOIP 40 kbit/s, DTX) or
// desktop sound (stereo music 128 kbit/s).
inline OpusEncoder* make_encoder(bool voice) {
  int error = 0;
  OpusEncoder* e = opus_encoder_create(48000, voice ? 1 : 2, voice ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &error);
  opus_encoder_ctl(e, OPUS_SET_BITRATE(voice ? 40000 : 128000));
  opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(8));
  opus_encoder_ctl(e, OPUS_SET_SIGNAL(voice ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC));
  opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(voice ? 10 : 5));
  opus_encoder_ctl(e, OPUS_SET_DTX(voice ? 1 : 0));
  return e;
}

inline std::vector<Figure> opus(bool voice) {
  const int channels = voice ? 1 : 2;
  const std::vector<int16_t> input = music(48000, channels, kSeconds);
  const size_t frames = input.size() / channels / 960;
  std::vector<std::vector<unsigned char>> packets(frames);
  const double encode = best_rtf(kSeconds, [&] {
    OpusEncoder* e = make_encoder(voice);
    for (size_t i = 0; i < frames; ++i) {
      packets[i].resize(1500);
      const int n = opus_encode(e, input.data() + i * 960 * channels, 960, packets[i].data(), 1500);
      packets[i].resize(n > 0 ? n : 0);
    }
    opus_encoder_destroy(e);
  });
  std::vector<int16_t> pcm(5760 * channels);
  const double decode = best_rtf(kSeconds, [&] {
    int error = 0;
    OpusDecoder* d = opus_decoder_create(48000, channels, &error);
    for (size_t i = 0; i < frames; ++i) {
      if (opus_decode(d, packets[i].data(), static_cast<opus_int32>(packets[i].size()), pcm.data(), 5760, 0) < 0) break;
    }
    opus_decoder_destroy(d);
  });
  const std::string kind = voice ? "voice" : "desktop";
  return {{"opus encode " + kind, encode}, {"opus decode " + kind, decode}};
}

inline std::vector<Figure> all() {
  std::vector<Figure> out = {resampler(44100, 48000, 2), resampler(48000, 44100, 2), resampler(192000, 48000, 2)};
  for (bool voice : {false, true})
    for (const Figure& f : opus(voice)) out.push_back(f);
  return out;
}

}  // namespace audio_bench
