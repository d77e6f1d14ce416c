// Proof that the graphics hardware really decodes HEVC 4:4:4 with full
// chroma before the controller announces it: a built-in clip of colour bars
// over a red/blue stripe band goes through the native decoder, and the last
// picture is compared with the colours it is known to hold. Subsampled or
// wrong colours fail.
//
// Threads: uses its own device and decoder; any thread.
#pragma once

#include <d3d11.h>

#include <cstdint>

#include "media/gpu/PresentPipeline.h"

namespace kelvaron {

constexpr int kSelfTestMaxError = 8;
constexpr uint32_t kSelfTestWidth = 256;
constexpr uint32_t kSelfTestHeight = 192;

// True when the clip decodes and the largest channel error is at most 8.
bool hevc444_self_test();
// The same on a given device and video layer (null: the device's own).
bool hevc444_self_test_on(ID3D11Device* device, VideoLayer* layer);

// The largest channel difference between the mapped AYUV picture and the
// clip's colours over the sampled pixels; 255 without pixels or with a row
// pitch below 256 texels.
int self_test_max_error(const uint8_t* ayuv, uint32_t pitch);

// One AYUV texel (V, U, Y, A) to R, G, B with BT.709 full-range coefficients.
void ayuv_to_rgb(const uint8_t* ayuv, uint32_t pitch, uint32_t x, uint32_t y, uint8_t rgb[3]);

// The clip itself: three access units back to back.
const uint8_t* hevc444_clip(uint32_t index, uint32_t* size);

}  // namespace kelvaron
