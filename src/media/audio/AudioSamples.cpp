/*
 * Brings samples of several integer and float layouts to interleaved int16 and reshapes the
 * result. sample_format_of picks the layout from the format header and convert_to_int16 appends
 * samples read in that layout, while downmix_to_stereo and fade_in_start work in place on int16.
 * None of them keeps state between calls.
 */
#include "media/audio/AudioSamples.h"

#include <ks.h>
#include <ksmedia.h>

#include <algorithm>
#include <cstring>

namespace kelvaron {

namespace {

int16_t clamp16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

}  // namespace

bool is_float_format(const WAVEFORMATEX* format) {
  if (format == nullptr) return false;
  if (format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
  // SubFormat exists only when at least 22 extra bytes follow the base header; without the test
  // the read could pass the end of the block.
  if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22) {
    const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
    return IsEqualGUID(ext->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  }
  return false;
}

SampleFormat sample_format_of(const WAVEFORMATEX* format) {
  if (format == nullptr) return SampleFormat::Unknown;
  // The container size decides, and float is told from integer only at 32 bits, so 64-bit float
  // comes out as Unknown.
  switch (format->wBitsPerSample) {
    case 32: return is_float_format(format) ? SampleFormat::Float32 : SampleFormat::Int32;
    case 16: return SampleFormat::Int16;
    case 24: return SampleFormat::Int24;
    case 8: return SampleFormat::UInt8;
    default: return SampleFormat::Unknown;
  }
}

void convert_to_int16(const uint8_t* data, size_t frames, uint32_t channels, SampleFormat format,
                      std::vector<int16_t>* out) {
  const size_t count = frames * channels;
  const size_t base = out->size();
  // Null data or an Unknown format still appends `count` zeros, which keeps the length in step
  // with the frames given.
  out->resize(base + count, 0);
  if (data == nullptr) return;
  int16_t* dst = out->data() + base;
  switch (format) {
    case SampleFormat::Float32:
      for (size_t i = 0; i < count; ++i) {
        float v;
        std::memcpy(&v, data + 4 * i, 4);
        // Clamping first keeps the product in range: 1.0 gives 32767, -1.0 gives -32767 and 2.0
        // also gives 32767.
        v = std::clamp(v, -1.0f, 1.0f);
        dst[i] = static_cast<int16_t>(v * 32767.0f);
      }
      break;
    case SampleFormat::Int16:
      std::memcpy(dst, data, count * 2);
      break;
    case SampleFormat::Int32:
      for (size_t i = 0; i < count; ++i) {
        int32_t v;
        std::memcpy(&v, data + 4 * i, 4);
        dst[i] = static_cast<int16_t>(v >> 16);
      }
      break;
    case SampleFormat::Int24:
      // Keeps the upper two of three little-endian bytes, the last of which holds the sign: 00 00
      // 80 becomes -32768.
      for (size_t i = 0; i < count; ++i)
        dst[i] = static_cast<int16_t>(static_cast<uint16_t>(data[3 * i + 1] | (data[3 * i + 2] << 8)));
      break;
    case SampleFormat::UInt8:
      // The unsigned midpoint 128 becomes 0, while 0 becomes -32768 and 255 becomes 32512.
      for (size_t i = 0; i < count; ++i) dst[i] = static_cast<int16_t>((static_cast<int>(data[i]) - 128) * 256);
      break;
    case SampleFormat::Unknown:
      break;
  }
}

void downmix_to_stereo(std::vector<int16_t>* samples, uint32_t channels) {
  if (channels <= 2) return;
  const size_t frames = samples->size() / channels;
  const int16_t* in = samples->data();
  int16_t* out = samples->data();
  for (size_t f = 0; f < frames; ++f) {
    const int16_t* s = in + f * channels;
    // Sums are int32 and clamped at the end: 20000 at s[0], 20000 at s[2] and 10000 at s[4] make
    // 20000 + 14000 + 5000 = 39000, stored as 32767. Index 3 and those above 5 are not mixed in.
    const int32_t c = s[2] * 7 / 10;
    int32_t left = s[0] + c;
    int32_t right = s[1] + c;
    if (channels >= 5) left += s[4] / 2;
    if (channels >= 6) right += s[5] / 2;
    // Writing frame f (2 samples) never overtakes reading frame f (channels >= 3 samples).
    out[2 * f] = clamp16(left);
    out[2 * f + 1] = clamp16(right);
  }
  samples->resize(frames * 2);
}

void fade_in_start(int16_t* samples, size_t frames, uint32_t channels) {
  // A shorter block fades over its whole length. The gain is k/n, so for n = 4 it runs 1/4, 2/4,
  // 3/4, 1 and meets the untouched samples at full level.
  const size_t n = std::min(frames, kDiscontinuityFadeFrames);
  for (size_t k = 1; k <= n; ++k) {
    int16_t* f = samples + (k - 1) * channels;
    for (uint32_t c = 0; c < channels; ++c)
      f[c] = static_cast<int16_t>(static_cast<int32_t>(f[c]) * static_cast<int32_t>(k) / static_cast<int32_t>(n));
  }
}

}  // namespace kelvaron
