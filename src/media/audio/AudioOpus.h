// What an Audio message carries, and the two ends that make and read it.
//
// Audio message (type 8): a = sample rate, b = channels, low byte of sub = the
// payload kind, the next byte 1 for voice. Kinds:
//   0 PCM   interleaved int16 little-endian samples
//   1 ADPCM one IMA ADPCM block (decoded, never sent by this program)
//   2 Opus  u16 LE sequence number + one Opus packet of 960 samples/channel
//
// AudioEncoder turns captured blocks into 20 ms Opus payloads at 48 kHz;
// AudioDecoder turns any Audio message back into interleaved int16, hiding
// small losses with in-band FEC and packet-loss concealment. Neither is
// thread-safe: the sender thread owns its encoder, the player's message thread
// its decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/link/Packet.h"
#include "media/audio/Resampler.h"

struct OpusEncoder;
struct OpusDecoder;

namespace kelvaron {

enum AudioKind : uint8_t { kAudioPcm = 0, kAudioAdpcm = 1, kAudioOpus = 2 };

constexpr uint32_t kOpusRate = 48000;
constexpr uint32_t kOpusFrame = 960;                 // samples per channel in one packet (20 ms)
constexpr size_t kMaxOpusPacket = 1500;
constexpr size_t kMaxOpusPayload = kMaxOpusPacket + 2;
constexpr size_t kMinOpusPayload = 3;
constexpr uint32_t kOpusMaxDecodeFrame = 5760;       // 120 ms, the most one Opus packet holds
constexpr int kMaxConcealedPackets = 3;              // a larger loss is a gap
// A sequence number this far behind the last one is a restarted sender, not a
// late packet.
constexpr int kSequenceRestartJump = 50;
constexpr uint32_t kMaxAudioChannels = 8;

class AudioEncoder {
 public:
  AudioEncoder() = default;
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // Creates the Opus state with the voice (mono, VOIP, 40 kbit/s, DTX) or the
  // desktop-sound (stereo, music, 128 kbit/s) settings, sequence 0, buffers
  // reset. False, with a log line, when libopus refuses.
  bool create(bool voice);
  // Frees the Opus state and resets.
  void free_encoder();
  bool has_encoder() const { return encoder_ != nullptr; }
  uint32_t channels() const { return channels_; }
  uint16_t next_sequence() const { return sequence_; }

  // Resamples one block, already mixed to channels(), to 48 kHz into the
  // sample buffer.
  void add_samples(const int16_t* mixed, size_t frames, uint32_t rate);
  // Appends one payload per whole 960-sample frame that the buffer holds.
  void encode(std::vector<std::vector<uint8_t>>* payloads);
  // Pushes the resampler's look-ahead out, pads the buffer to whole frames and
  // encodes, when samples came in since the last flush.
  void flush(std::vector<std::vector<uint8_t>>* payloads);
  // Forgets the resampler's stream and the buffered samples.
  void reset();
  // Frees everything.
  void destroy();

  size_t buffered_frames() const { return channels_ ? samples_.size() / channels_ : 0; }

 private:
  OpusEncoder* encoder_ = nullptr;
  uint32_t channels_ = 0;
  uint16_t sequence_ = 0;
  bool error_logged_ = false;
  bool unflushed_ = false;
  Resampler resampler_;
  std::vector<int16_t> samples_;
  std::vector<uint8_t> packet_;
};

class AudioDecoder {
 public:
  AudioDecoder() = default;
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Decodes one Audio message into `samples` (cleared first). True when it
  // produced samples; refused messages (bad sizes or channel counts,
  // duplicates, late packets) give false and are counted.
  bool decode(const Packet& message, std::vector<int16_t>* samples, uint32_t* rate, uint32_t* channels);
  // The message just decoded followed a loss of four or more packets, or
  // began a new stream.
  bool gap() const { return gap_; }
  // Frees the Opus state and the sequence memory (the player's stop).
  void clear();

  uint32_t decode_failures() const { return decode_failures_; }
  uint32_t refused() const { return refused_; }

 private:
  bool refuse(const char* why);

  OpusDecoder* decoder_ = nullptr;
  uint32_t channels_ = 0;
  bool has_last_ = false;
  bool gap_ = false;
  uint16_t last_sequence_ = 0;
  uint32_t decode_failures_ = 0;
  uint32_t refused_ = 0;
  std::vector<int16_t> scratch_;
};

// Decodes one IMA ADPCM block of `channels` channels (the block's own channel
// byte must be 0 or equal to it). Appends to `out`.
bool adpcm_decode(const uint8_t* block, size_t size, uint32_t channels, std::vector<int16_t>* out);

}  // namespace kelvaron
