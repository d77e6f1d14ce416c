// Colour conversion speed at 1920x1080 in GB/s of BGRA input: libyuv BGRA to
// I420 and to I444, and bgra_to_nv12 over the whole picture, each with its
// ratio to memcpy of the same bytes in the same run (best of several rounds).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <libyuv/convert_from_argb.h>

#include "ScreenSequence.h"
#include "media/convert/ColourConvert.h"

namespace {

double best_gbps(size_t bytes, const std::function<void()>& step) {
  double best = 0;
  for (int round = 0; round < 7; ++round) {
    const int reps = 20;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) step();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, bytes * reps / s / 1e9);
  }
  return best;
}

}  // namespace

int main() {
  const int w = 1920, h = 1080;
  const size_t bytes = static_cast<size_t>(w) * h * 4;
  const std::vector<uint8_t> src = bench::screen_frame(w, h, 3);
  std::vector<uint8_t> copy(bytes), planes(static_cast<size_t>(w) * h * 3);
  const double memcpy_gbps = best_gbps(bytes, [&] { std::memcpy(copy.data(), src.data(), bytes); });
  uint8_t* y = planes.data();
  const size_t luma = static_cast<size_t>(w) * h;
  const double i420 = best_gbps(bytes, [&] {
    libyuv::ARGBToI420(src.data(), w * 4, y, w, y + luma, w / 2, y + luma * 5 / 4, w / 2, w, h);
  });
  const double i444 = best_gbps(bytes, [&] {
    libyuv::ARGBToI444(src.data(), w * 4, y, w, y + luma, w, y + 2 * luma, w, w, h);
  });
  const double nv12 = best_gbps(bytes, [&] { kelvaron::bgra_to_nv12(w, h, w * 4, src.data(), 0, h, y); });
  printf("colour_convert 1080p: memcpy %.2f GB/s\n", memcpy_gbps);
  printf("colour_convert 1080p: BGRA->I420 %.2f GB/s (%.2f of memcpy)\n", i420, i420 / memcpy_gbps);
  printf("colour_convert 1080p: BGRA->I444 %.2f GB/s (%.2f of memcpy)\n", i444, i444 / memcpy_gbps);
  printf("colour_convert 1080p: bgra_to_nv12 %.2f GB/s (%.2f of memcpy)\n", nv12, nv12 / memcpy_gbps);
  return 0;
}
