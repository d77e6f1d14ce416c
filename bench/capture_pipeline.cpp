// The host picture road under load: GDI capture of the Xvfb screen while a
// window animates, scaling (max_side 1280 for 720p), VP9 through the encoder
// pipeline and a real Link on loopback to a controller link in the same
// process. Prints frames/s at 1080p and 720p, capture-to-queued and
// capture-to-received latency (p50/p95/p99), and the ratio of the road's rate
// to the encode-only rate of the same frames in the same run. scripts/bench.sh
// runs it on two cores.
//
//   bench_capture_pipeline.exe [seconds per size, default 6]
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/link/Link.h"
#include "engine/video/HostEncoderPipeline.h"
#include "media/encode/VpxBackend.h"

using namespace kelvaron;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A full-screen window with a block that moves every few milliseconds.
class AnimatedWindow {
 public:
  AnimatedWindow() {
    thread_ = std::thread([this] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"KelvaronBenchAnimation";
      RegisterClassW(&wc);
      const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
      HWND hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"bench", WS_POPUP | WS_VISIBLE,
                                  0, 0, w, h, nullptr, nullptr, wc.hInstance, nullptr);
      ok_ = hwnd != nullptr;
      started_ = true;
      int step = 0;
      HBRUSH back = CreateSolidBrush(RGB(245, 245, 245));
      HBRUSH block = CreateSolidBrush(RGB(40, 90, 200));
      HBRUSH text = CreateSolidBrush(RGB(30, 30, 30));
      // The text-like background once, then only the moving block.
      auto paint_background = [&](HDC dc, const RECT& area) {
        FillRect(dc, &area, back);
        for (int y = 20; y < h; y += 18) {
          if (y + 10 < area.top || y > area.bottom) continue;
          for (int x = 10 + (y % 7) * 3; x < w; x += 60) {
            RECT word{x, y, x + 30 + (x * 7 + y) % 24, y + 10};
            RECT clipped;
            if (IntersectRect(&clipped, &word, &area)) FillRect(dc, &clipped, text);
          }
        }
      };
      RECT previous{0, 0, w, h};
      while (!done_) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (hwnd) {
          HDC dc = GetDC(hwnd);
          paint_background(dc, previous);
          const int bx = (step * 9) % (w - 400), by = h / 3 + (step * 3) % (h / 3);
          RECT r{bx, by, bx + 400, by + 300};
          FillRect(dc, &r, block);
          previous = r;
          ReleaseDC(hwnd, dc);
          ++step;
        }
        Sleep(16);
      }
      DeleteObject(back);
      DeleteObject(block);
      DeleteObject(text);
      if (hwnd) DestroyWindow(hwnd);
    });
    while (!started_) Sleep(1);
  }
  ~AnimatedWindow() {
    done_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  std::atomic<bool> done_{false}, started_{false}, ok_{false};
  std::thread thread_;
};

struct LoopbackPair {
  Link host;
  Link controller;
  bool ok = false;
  LoopbackPair() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    if (!host.listen(0)) return;
    bool connected = false;
    std::thread dial([&] { connected = controller.connect("127.0.0.1", host.listen_port(), nullptr); });
    int taken = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (taken == 0 && Clock::now() < deadline) {
      host.accept_one(false);
      taken = host.take_pending();
      if (taken == 0) Sleep(5);
    }
    dial.join();
    if (taken != 1 || !connected) return;
    host.start_io([](LinkEvent) {});
    controller.start_io([](LinkEvent) {});
    ok = true;
  }
  ~LoopbackPair() {
    controller.close();
    host.close();
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

bool run(const char* tag, uint32_t max_side, int seconds) {
  LoopbackPair pair;
  if (!pair.ok) {
    printf("capture_pipeline: no loopback link\n");
    return false;
  }
  DxgiCapture capture;
  capture.start();
  capture.set_draw_cursor(false);
  HostEncoderPipeline pipeline;
  StreamParams params;
  params.quality = 1;
  params.fps_setting = 60;
  params.caps = kCapVp9;

  std::mutex mutex;
  std::deque<Clock::time_point> in_flight;  // capture times of queued pictures, in order
  std::vector<double> to_queued, to_received;
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    std::vector<Packet> batch;
    while (!stop) {
      pair.controller.drain(&batch);
      const auto now = Clock::now();
      for (const Packet& p : batch) {
        if (p.type != static_cast<uint32_t>(PacketType::Video)) continue;
        std::lock_guard<std::mutex> lock(mutex);
        if (!in_flight.empty()) {
          to_received.push_back(ms_between(in_flight.front(), now));
          in_flight.pop_front();
        }
      }
      batch.clear();
      Sleep(1);
    }
  });

  std::vector<CpuFrame> kept;  // for the encode-only rate
  int sent = 0;
  uint32_t width = 0, height = 0;
  const auto start = Clock::now();
  while (ms_between(start, Clock::now()) < seconds * 1000.0) {
    const auto t0 = Clock::now();
    CpuFrame frame;
    if (!capture.grab_cpu(&frame, max_side)) continue;
    width = frame.width, height = frame.height;
    {
      std::lock_guard<std::mutex> lock(mutex);
      in_flight.push_back(t0);
    }
    if (pipeline.encode_cpu(frame, params, &pair.host) == kEncodeDone) {
      ++sent;
      to_queued.push_back(ms_between(t0, Clock::now()));
      if (kept.size() < 120) kept.push_back(std::move(frame));
    } else {
      std::lock_guard<std::mutex> lock(mutex);
      in_flight.pop_back();
    }
  }
  const double elapsed = ms_between(start, Clock::now()) / 1000.0;
  const auto wait_end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < wait_end) {
    std::lock_guard<std::mutex> lock(mutex);
    if (in_flight.empty()) break;
  }
  stop = true;
  receiver.join();

  // The same pictures through the encoder alone.
  VpxBackend backend;
  EncoderConfig config;
  config.width = width & ~1u;
  config.height = height & ~1u;
  config.bitrate = pipeline.bitrate;
  config.fps = pipeline.fps;
  config.flags = kCapVp9;
  double encode_only = 0;
  if (!kept.empty() && backend.open(config)) {
    std::vector<uint8_t> out;
    const auto e0 = Clock::now();
    for (const CpuFrame& f : kept) backend.encode(f.pixels.data(), static_cast<int32_t>(f.stride), &out, nullptr);
    encode_only = kept.size() / (ms_between(e0, Clock::now()) / 1000.0);
  }
  // The capture alone, for the share it takes.
  double capture_only = 0;
  {
    CpuFrame frame;
    int grabs = 0;
    const auto c0 = Clock::now();
    while (ms_between(c0, Clock::now()) < 2000.0)
      if (capture.grab_cpu(&frame, max_side)) ++grabs;
    capture_only = grabs / (ms_between(c0, Clock::now()) / 1000.0);
  }
  const double fps = sent / elapsed;
  printf("capture_pipeline %s (%ux%u): %.1f frames/s through capture, encode and link; encode alone %.1f frames/s; "
         "ratio %.2f; GDI capture alone %.1f frames/s\n",
         tag, width, height, fps, encode_only, encode_only > 0 ? fps / encode_only : 0.0, capture_only);
  printf("capture_pipeline %s: capture to queued p50 %.1f / p95 %.1f / p99 %.1f ms; capture to received p50 %.1f / "
         "p95 %.1f / p99 %.1f ms (%zu received)\n",
         tag, percentile(to_queued, 0.5), percentile(to_queued, 0.95), percentile(to_queued, 0.99),
         percentile(to_received, 0.5), percentile(to_received, 0.95), percentile(to_received, 0.99),
         to_received.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 6;
  AnimatedWindow window;
  if (!window.ok()) {
    printf("capture_pipeline: no window (needs a display)\n");
    return 1;
  }
  Sleep(500);
  if (!run("1080p", 0, seconds)) return 1;
  if (!run("720p", 1280, seconds)) return 1;
  return 0;
}
