// Sample conversions of the capture path: a device packet in the stream's
// format to int16, the down-mix of surround to stereo, and the fade-in after a
// discontinuity. Pure functions, safe on any thread.
#pragma once

#include <mmreg.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvaron {

enum class SampleFormat { Float32, Int16, Int32, Int24, UInt8, Unknown };

// By container size; float is WAVE_FORMAT_IEEE_FLOAT or EXTENSIBLE with the
// IEEE float sub-format.
SampleFormat sample_format_of(const WAVEFORMATEX* format);
bool is_float_format(const WAVEFORMATEX* format);

// Appends frames x channels int16 samples converted from `data`; an unknown
// format gives silence.
void convert_to_int16(const uint8_t* data, size_t frames, uint32_t channels, SampleFormat format,
                      std::vector<int16_t>* out);

// Mixes interleaved frames of more than two channels (FL FR FC LFE BL BR ...)
// down to stereo in place: centre at 0.7, rears at one half, LFE dropped.
void downmix_to_stereo(std::vector<int16_t>* samples, uint32_t channels);

// Multiplies frame k (1-based) of the first min(frames, 64) frames by k / n.
void fade_in_start(int16_t* samples, size_t frames, uint32_t channels);

constexpr size_t kDiscontinuityFadeFrames = 64;

}  // namespace kelvaron
