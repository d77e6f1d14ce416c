// JPEG still pictures through the Windows Imaging Component: 32-bit BGRA in
// memory to a JPEG file image and back. The host's camera share encodes with
// it; the controller's camera window decodes peer pictures with it.
//
// Threads: the caller's, with COM initialised; each call makes its own factory.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvaron {

constexpr float kJpegMinQuality = 0.05f;
constexpr uint32_t kJpegMaxSide = 1920;
constexpr uint64_t kJpegMaxBytes = 2147483647;

// `pixels`: width x height x 4 bytes (B, G, R, A; alpha ignored), top row first.
// Quality 0..1, clamped to 0.05..1.
bool jpeg_encode(const uint8_t* pixels, uint32_t width, uint32_t height, float quality, std::vector<uint8_t>* out);
// Peer input: refuses anything but a JPEG of 1..1920 pixels a side.
bool jpeg_decode(const uint8_t* data, uint64_t size, std::vector<uint8_t>* pixels, uint32_t* width,
                 uint32_t* height);

// The 24-bit rows the encoder is handed: B, G, R per pixel, each row padded
// to a multiple of 4 bytes; reports the stride.
std::vector<uint8_t> bgra_to_bgr24(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t* stride);

}  // namespace kelvaron
