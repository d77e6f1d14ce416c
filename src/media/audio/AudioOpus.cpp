/*
 * Turns PCM into numbered Opus payloads and audio messages back into PCM. The encoder needs
 * create() first; add_samples() resamples into a buffer, encode() cuts that into whole frames and
 * flush() pushes out the remainder. Each payload starts with a 16-bit sequence number, from which
 * the decoder tells lost, late and restarted packets apart. Messages of other kinds bypass Opus
 * and go through adpcm_decode() or are read as plain 16-bit PCM.
 */
#include "media/audio/AudioOpus.h"

#include <opus.h>

#include <algorithm>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/base/Log.h"

namespace kelvaron {

namespace {

constexpr int kVoiceBitrate = 40000;
constexpr int kMediaBitrate = 128000;
constexpr int kComplexity = 8;
constexpr int kVoiceLossPercent = 10;
constexpr int kMediaLossPercent = 5;

// Passes the first three and then each multiple: with every = 500 that is 1, 2, 3, 500, 1000.
bool should_log(uint32_t count, uint32_t every) { return count <= 3 || count % every == 0; }

}  // namespace

// ---------------------------------------------------------------- encoder

AudioEncoder::~AudioEncoder() { destroy(); }

bool AudioEncoder::create(bool voice) {
  free_encoder();
  const int channels = voice ? 1 : 2;
  int error = OPUS_OK;
  OpusEncoder* encoder =
      opus_encoder_create(kOpusRate, channels, voice ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &error);
  if (encoder == nullptr || error != OPUS_OK) {
    LOG_WARN("opus encoder create failed: %s", opus_strerror(error));
    if (encoder) opus_encoder_destroy(encoder);
    return false;
  }
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(voice ? kVoiceBitrate : kMediaBitrate));
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(kComplexity));
  opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(voice ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC));
  // In-band FEC puts a coarse copy of the previous frame into a packet, which
  // AudioDecoder::decode() uses for a lost one; the loss percentage tells Opus how much to spend
  // on it.
  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(voice ? kVoiceLossPercent : kMediaLossPercent));
  opus_encoder_ctl(encoder, OPUS_SET_DTX(voice ? 1 : 0));
  encoder_ = encoder;
  channels_ = static_cast<uint32_t>(channels);
  sequence_ = 0;
  error_logged_ = false;
  reset();
  return true;
}

void AudioEncoder::free_encoder() {
  if (encoder_) opus_encoder_destroy(encoder_);
  encoder_ = nullptr;
  reset();
}

void AudioEncoder::reset() {
  if (resampler_.source_rate() != 0) resampler_.clear();
  samples_.clear();
  unflushed_ = false;
}

void AudioEncoder::destroy() {
  free_encoder();
  channels_ = 0;
  std::vector<int16_t>().swap(samples_);
  std::vector<uint8_t>().swap(packet_);
  resampler_.clear();
}

void AudioEncoder::add_samples(const int16_t* mixed, size_t frames, uint32_t rate) {
  if (channels_ == 0 || mixed == nullptr || frames == 0 || rate == 0) return;
  resampler_.configure(rate, kOpusRate, channels_);
  resampler_.process(mixed, frames, &samples_);
  unflushed_ = true;
}

void AudioEncoder::encode(std::vector<std::vector<uint8_t>>* payloads) {
  if (encoder_ == nullptr || channels_ == 0) return;
  const size_t frame = static_cast<size_t>(channels_) * kOpusFrame;
  size_t used = 0;
  while (samples_.size() - used >= frame) {
    // Full size again each round, because the last one cut it to the packet's length. The first
    // two bytes are left free for the sequence number.
    packet_.resize(kMaxOpusPayload);
    const opus_int32 length =
        opus_encode(encoder_, samples_.data() + used, kOpusFrame, packet_.data() + 2, kMaxOpusPacket);
    used += frame;
    // The failed frame is skipped without using a sequence number, so the receiver does not see a
    // gap. The flag limits the log to one line until create() clears it.
    if (length < 0) {
      if (!error_logged_) LOG_WARN("opus encode failed: %s", opus_strerror(length));
      error_logged_ = true;
      continue;
    }
    put_u16(packet_.data(), sequence_);
    ++sequence_;
    packet_.resize(static_cast<size_t>(length) + 2);
    if (payloads) payloads->push_back(packet_);
  }
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(used));
}

void AudioEncoder::flush(std::vector<std::vector<uint8_t>>* payloads) {
  if (encoder_ == nullptr || !unflushed_) return;
  unflushed_ = false;
  // Zeros worth the resampler's half width push out the end of the sound that it still holds back.
  if (resampler_.half_width() > 0) {
    const std::vector<int16_t> zeros(static_cast<size_t>(resampler_.half_width()) * channels_, 0);
    resampler_.process(zeros.data(), resampler_.half_width(), &samples_);
  }
  const size_t frame = static_cast<size_t>(channels_) * kOpusFrame;
  // Pads the last frame with silence: with a frame of 1000 samples, 2500 become (2 + 1) * 1000 =
  // 3000, and encode() leaves nothing behind.
  if (samples_.size() % frame != 0) samples_.resize((samples_.size() / frame + 1) * frame, 0);
  encode(payloads);
}

// ---------------------------------------------------------------- decoder

AudioDecoder::~AudioDecoder() { clear(); }

void AudioDecoder::clear() {
  if (decoder_) opus_decoder_destroy(decoder_);
  decoder_ = nullptr;
  channels_ = 0;
  has_last_ = false;
  gap_ = false;
  last_sequence_ = 0;
}

bool AudioDecoder::refuse(const char* why) {
  ++refused_;
  if (should_log(refused_, 500)) LOG_WARN("audio message refused (%s), %u so far", why, refused_);
  return false;
}

bool AudioDecoder::decode(const Packet& message, std::vector<int16_t>* samples, uint32_t* rate,
                          uint32_t* channels) {
  gap_ = false;
  if (samples == nullptr || rate == nullptr || channels == nullptr) return false;
  samples->clear();
  const uint8_t kind = static_cast<uint8_t>(message.sub & 0xFF);
  const std::vector<uint8_t>& payload = message.payload;

  if (kind != kAudioOpus) {
    const uint32_t c = message.b == 0 ? 2 : message.b;
    if (c > kMaxAudioChannels) return refuse("channel count");
    if (payload.size() > kMaxAudioPayload) return refuse("payload size");
    if (kind == kAudioAdpcm) {
      if (!adpcm_decode(payload.data(), payload.size(), c, samples)) return refuse("ADPCM block");
    } else {
      // An odd last byte is dropped: 7 bytes give 3 samples, which the check below then refuses
      // for two channels.
      const size_t count = payload.size() / 2;
      samples->resize(count);
      for (size_t i = 0; i < count; ++i) (*samples)[i] = static_cast<int16_t>(get_u16(payload.data() + 2 * i));
    }
    *rate = message.a;
    *channels = c;
    if (samples->empty()) return false;
    if (samples->size() % c != 0) {
      samples->clear();
      return refuse("ragged PCM");
    }
    return true;
  }

  if (message.b != 1 && message.b != 2) return refuse("Opus channel count");
  // The code below reads two sequence bytes and subtracts them from the size, so kMinOpusPayload
  // must be at least 2.
  if (payload.size() < kMinOpusPayload || payload.size() > kMaxOpusPayload) return refuse("Opus payload size");
  // An Opus decoder's channel count is fixed when it is made, so a change needs a new one, and the
  // sequence history goes with the old.
  if (decoder_ == nullptr || channels_ != message.b) {
    if (decoder_) opus_decoder_destroy(decoder_);
    decoder_ = nullptr;
    has_last_ = false;
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(kOpusRate, static_cast<int>(message.b), &error);
    if (decoder_ == nullptr || error != OPUS_OK) {
      LOG_WARN("opus decoder create failed: %s", opus_strerror(error));
      if (decoder_) opus_decoder_destroy(decoder_);
      decoder_ = nullptr;
      channels_ = 0;
      return false;
    }
    channels_ = message.b;
  }
  scratch_.resize(static_cast<size_t>(channels_) * kOpusMaxDecodeFrame);

  const uint16_t sequence = get_u16(payload.data());
  const unsigned char* data = payload.data() + 2;
  const opus_int32 length = static_cast<opus_int32>(payload.size() - 2);
  auto append = [&](int produced) {
    if (produced > 0) samples->insert(samples->end(), scratch_.begin(), scratch_.begin() + produced * channels_);
  };

  if (has_last_) {
    // The 16-bit subtraction handles the wrap: after 65535, sequence 0 gives a difference of 1,
    // not -65535.
    const int diff = static_cast<int16_t>(static_cast<uint16_t>(sequence - last_sequence_));
    if (diff < -kSequenceRestartJump) {
      // The sender started over (its sequence begins at 0 again): a new stream,
      // joined to the old one with a fade rather than refused for seconds.
      opus_decoder_ctl(decoder_, OPUS_RESET_STATE);
      gap_ = true;
    } else if (diff <= 0) {
      return refuse("duplicate or late Opus packet");
    } else {
      const int missing = diff - 1;
      // After 10, packet 13 gives diff 3 and missing 2: packet 11 is concealed with no data,
      // packet 12 comes from the FEC copy in 13, and 13 itself is decoded below. The order matters
      // because the decoder's state runs on from frame to frame. A longer loss is left as a gap.
      if (missing >= 1 && missing <= kMaxConcealedPackets) {
        for (int i = 0; i < missing - 1; ++i) append(opus_decode(decoder_, nullptr, 0, scratch_.data(), kOpusFrame, 0));
        append(opus_decode(decoder_, data, length, scratch_.data(), kOpusFrame, 1));
      } else if (missing > kMaxConcealedPackets) {
        gap_ = true;
      }
    }
  }

  const int produced = opus_decode(decoder_, data, length, scratch_.data(), kOpusMaxDecodeFrame, 0);
  append(produced);
  // Moved on even when the decode failed, so the next packet does not count this one as missing.
  last_sequence_ = sequence;
  has_last_ = true;
  if (produced < 0) {
    ++decode_failures_;
    if (should_log(decode_failures_, 500)) LOG_WARN("opus decode failed (%u bytes)", static_cast<unsigned>(length));
  }
  *rate = kOpusRate;
  *channels = channels_;
  return !samples->empty();
}

// ---------------------------------------------------------------- IMA ADPCM

namespace {

constexpr int16_t kImaSteps[] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
static_assert(sizeof(kImaSteps) / sizeof(kImaSteps[0]) == 89);
constexpr int kImaIndex[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
constexpr int kImaMaxIndex = 88;

}  // namespace

// Appends to out. The block holds a 4-byte head (sample count per channel, channel count, one byte
// not read here), then per channel a 4-byte head (start value, step index, another unread byte)
// and the 4-bit codes. Five samples in two channels need 3 code bytes each, so 4 + 2 * (4 + 3) =
// 18 bytes.
bool adpcm_decode(const uint8_t* block, size_t size, uint32_t channels, std::vector<int16_t>* out) {
  if (block == nullptr || out == nullptr || size < 4 || channels == 0 || channels > kMaxAudioChannels) return false;
  const uint32_t n = get_u16(block);
  const uint32_t block_channels = block[2];
  if (n == 0) return false;
  // A block that names another channel count than its message would come out
  // re-interleaved into noise: refused.
  if (block_channels != 0 && block_channels != channels) return false;
  const size_t code_bytes = (n + 1) / 2;
  if (size < 4 + channels * (4 + code_bytes)) return false;

  const size_t base = out->size();
  out->resize(base + static_cast<size_t>(n) * channels);
  const uint8_t* p = block + 4;
  for (uint32_t k = 0; k < channels; ++k) {
    int predictor = static_cast<int16_t>(get_u16(p));
    int index = p[2];
    // A larger index would read past the step table; the output shrinks back to what the caller
    // had.
    if (index > kImaMaxIndex) {
      out->resize(base);
      return false;
    }
    const uint8_t* codes = p + 4;
    for (uint32_t j = 0; j < n; ++j) {
      // The low half of each byte comes first.
      const int code = (j & 1) ? (codes[j / 2] >> 4) : (codes[j / 2] & 0x0F);
      const int step = kImaSteps[index];
      // Code 5 at step 16 gives 2 + 16 + 4 = 22, and code 13 the same amount downwards; the index
      // then moves from 8 to 12.
      int diff = step >> 3;
      if (code & 4) diff += step;
      if (code & 2) diff += step >> 1;
      if (code & 1) diff += step >> 2;
      predictor += (code & 8) ? -diff : diff;
      // The clamped value is both the output and the base for the next code, so an overshoot does
      // not build up.
      predictor = std::clamp(predictor, -32768, 32767);
      (*out)[base + static_cast<size_t>(j) * channels + k] = static_cast<int16_t>(predictor);
      index = std::clamp(index + kImaIndex[code & 7], 0, kImaMaxIndex);
    }
    p += 4 + code_bytes;
  }
  return true;
}

}  // namespace kelvaron
