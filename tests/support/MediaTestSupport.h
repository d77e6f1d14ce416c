// Pictures and files shared by the media tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// The eight colour bars (white, yellow, cyan, green, magenta, red, blue,
// black) as {R, G, B}.
extern const std::array<std::array<uint8_t, 3>, 8> kBars;

// A BGRA picture of vertical colour bars, alpha 255, stride width x 4.
std::vector<uint8_t> colour_bars(int width, int height);

// The folder shared with the reader checks that run after the tests
// (KELVARON_TEST_MEDIA_DIR, a Linux path) in Windows form; empty when unset.
std::wstring media_out_dir();

// Writes VP9 frames as an IVF file.
bool write_ivf(const std::wstring& path, int width, int height, int fps, const std::vector<std::vector<uint8_t>>& frames);

}  // namespace kvtest
