// Plays received Audio messages through WASAPI in shared mode: decodes them,
// queues the samples in a jitter ring and feeds the device from a render
// thread woken by the device's event. Opens on the first message, reopens when
// the stream's format changes or the device was lost. Where it can, the
// Windows audio engine converts rate and channels ("engine resamples");
// otherwise the player renders in the device's mix format with its own
// resampler.
//
// Threads: play_packet, feed, open, stop and stats run on the owner's message
// thread (which has COM initialised). The render thread only pulls from the
// ring, reads the handles fixed at open and sets the device-lost flag; stop
// joins it before releasing anything it uses. The ring's mutex is the only
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/link/Packet.h"
#include "media/audio/AudioOpus.h"

namespace kelvaron {

constexpr int kPlayerMedia = 0;
constexpr int kPlayerVoice = 1;

constexpr int64_t kPlayerLostHoldOffMs = 500;     // after device loss, before reopening
constexpr int64_t kPlayerFailHoldOffMs = 2000;    // after a failed open
constexpr int64_t kPlayerBuffer100ns = 500000;    // 50 ms device buffer
constexpr uint32_t kPlayerWaitMs = 50;
constexpr uint32_t kPlayerMinRate = 8000;
constexpr uint32_t kPlayerMaxRate = 192000;
constexpr uint32_t kPlayerMaxChannels = 8;

struct PlayerStats {
  bool open = false;
  bool engine_converts = false;
  uint32_t stream_rate = 0;
  uint64_t frames_played = 0;
  uint32_t queued = 0;
  uint32_t underruns = 0;
  uint32_t skips = 0;
  uint32_t dropped = 0;
};

class AudioPlayer {
 public:
  AudioPlayer();
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // kPlayerVoice prefers the communications device and raw mode; anything
  // else is media (the console device). Set before the first message.
  void set_role(int role);

  // Decodes one Audio message and feeds what it delivers.
  void play_packet(const Packet& message);
  // Opens on demand (under the hold-offs), then queues the frames.
  void feed(const int16_t* frames, size_t count, uint32_t rate, uint32_t channels, bool gap);
  // Rate or channels 0 leave the choice to the device's mix format.
  bool open(uint32_t rate, uint32_t channels);
  void stop();
  PlayerStats stats() const;
  const AudioDecoder& decoder() const { return decoder_; }

 private:
  struct Impl;
  // Everything stop does but forgetting the decoder's stream: a reopen for a
  // new format keeps decoding the same Opus stream without a break.
  void close_device();
  void render_loop();

  std::unique_ptr<Impl> impl_;
  AudioDecoder decoder_;
};

}  // namespace kelvaron
