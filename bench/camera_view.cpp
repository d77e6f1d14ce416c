// The camera viewer's cost per picture: fake-camera JPEGs (the test pattern)
// of 640x360 and 1280x720 handed to CameraWindow::setFrame at 20 a second,
// decoded by CameraWindow::takeFrame and painted by the picture window's
// paint routine into a 520x380 client; milliseconds per picture of that work,
// and of jpeg_decode alone on the same bytes in the same run, with the ratio.
//
//   bench_camera_view.exe [pictures per size, default 60]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/host/CameraWindow.h"
#include "host/camera/CameraCapture.h"
#include "media/jpeg/Jpeg.h"
#include "ui/draw/Theme.h"

using namespace kelvaron;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClientWidth = 520;
constexpr int kClientHeight = 380;
constexpr auto kSpacing = std::chrono::milliseconds(50);  // 20 pictures a second

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Test pattern pictures at a size (the 640x360 pattern scaled to it) as JPEG.
std::vector<std::string> pictures(uint32_t width, uint32_t height, int count) {
  std::vector<std::string> out;
  std::vector<uint8_t> base;
  std::vector<uint8_t> scaled(size_t{width} * height * 4);
  for (int i = 0; i < count; ++i) {
    draw_test_pattern(static_cast<uint32_t>(i), &base);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x)
        memcpy(&scaled[(size_t{y} * width + x) * 4], &base[(size_t{y * 360 / height} * 640 + x * 640 / width) * 4], 4);
    std::vector<uint8_t> jpeg;
    if (!jpeg_encode(scaled.data(), width, height, 0.6f, &jpeg)) return {};
    out.emplace_back(jpeg.begin(), jpeg.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, atoi(argv[1])) : 60;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  theme::current();
  CameraWindow window;
  if (!window.createPicture(nullptr, L"bench")) {
    std::printf("camera_view: no window (is there a display?)\n");
    return 1;
  }
  window.state = kCameraLive;
  const BITMAPINFO info = top_down_bgra_info(kClientWidth, kClientHeight);
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bitmap);
  const RECT client{0, 0, kClientWidth, kClientHeight};

  for (const auto& [width, height] : {std::pair<uint32_t, uint32_t>{640, 360}, {1280, 720}}) {
    const std::vector<std::string> jpegs = pictures(width, height, count);
    if (jpegs.empty()) {
      std::printf("camera_view: encode failed\n");
      return 1;
    }
    // jpeg_decode alone on the same bytes.
    std::vector<uint8_t> decoded;
    uint32_t w = 0, h = 0;
    const Clock::time_point d0 = Clock::now();
    for (const std::string& j : jpegs) jpeg_decode(reinterpret_cast<const uint8_t*>(j.data()), j.size(), &decoded, &w, &h);
    const double decodeMs = ms_since(d0) / count;

    // The viewer, paced at 20 a second; only its own work is timed.
    double viewMs = 0;
    Clock::time_point next = Clock::now();
    for (const std::string& j : jpegs) {
      std::this_thread::sleep_until(next);
      next += kSpacing;
      const Clock::time_point t0 = Clock::now();
      window.setFrame(j);
      window.takeFrame();
      window.paintPicture(dc, client);
      GdiFlush();
      viewMs += ms_since(t0);
    }
    viewMs /= count;
    std::printf("camera_view %ux%u: %.2f ms per picture (setFrame, takeFrame, paint into %dx%d); "
                "jpeg_decode alone %.2f ms; ratio %.2f\n",
                width, height, viewMs, kClientWidth, kClientHeight, decodeMs, viewMs / decodeMs);
  }
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  CoUninitialize();
  return 0;
}
