// Camera pictures to JPEG: milliseconds per jpeg_encode at 640x360 and
// 960x540 (the camera share's sizes). With KELVARON_BENCH_DIR set
// (scripts/bench.sh does) it writes the same pictures as PPM with its
// figures, so that bench/native/jpeg_camera.after.sh times Debian's
// libjpeg-turbo on them in one process, as this times jpeg_encode, in the
// same run and prints ours / native.
//
//   bench_jpeg_camera.exe [rounds, default 40]
#include <windows.h>
#include <objbase.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/Text.h"
#include "host/camera/CameraCapture.h"
#include "media/jpeg/Jpeg.h"

using namespace kelvaron;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, atoi(argv[1])) : 40;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::string dir = get_env("KELVARON_BENCH_DIR");
  std::wstring wdir;
  if (!dir.empty()) {
    wdir = L"Z:" + utf8_to_wide(dir);
    for (auto& c : wdir)
      if (c == L'/') c = L'\\';
  }
  FILE* runs = wdir.empty() ? nullptr : _wfopen((wdir + L"\\jpeg_camera.runs").c_str(), L"w");
  for (const uint32_t scale : {1u, 2u}) {
    // The test pattern at its size, or doubled in each direction and halved
    // by nothing: 960x540 is drawn from the 640x360 pattern scaled by 1.5.
    std::vector<uint8_t> base;
    draw_test_pattern(3, &base);
    const uint32_t w = scale == 1 ? 640 : 960, h = scale == 1 ? 360 : 540;
    std::vector<uint8_t> picture(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        memcpy(&picture[(size_t{y} * w + x) * 4], &base[(size_t{y * 360 / h} * 640 + x * 640 / w) * 4], 4);
    std::vector<uint8_t> jpeg;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
      if (!jpeg_encode(picture.data(), w, h, 0.6f, &jpeg)) {
        printf("jpeg_camera: encode failed\n");
        return 1;
      }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / rounds;
    printf("jpeg_camera %ux%u: %.2f ms per jpeg_encode (%zu bytes)\n", w, h, ms, jpeg.size());
    if (!runs) continue;
    const std::wstring ppm = wdir + L"\\" + std::to_wstring(w) + L"x" + std::to_wstring(h) + L".ppm";
    FILE* f = _wfopen(ppm.c_str(), L"wb");
    if (!f) return 1;
    fprintf(f, "P6\n%u %u\n255\n", w, h);
    for (size_t i = 0; i < picture.size(); i += 4) {
      const uint8_t rgb[3] = {picture[i + 2], picture[i + 1], picture[i]};
      fwrite(rgb, 1, 3, f);
    }
    fclose(f);
    fprintf(runs, "%ux%u %d %.4f\n", w, h, rounds, ms);
  }
  if (runs) fclose(runs);
  CoUninitialize();
  return 0;
}
