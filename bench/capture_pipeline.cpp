// The host picture road under load: GDI capture of the Xvfb screen, scaling
// (max_side 1280 for 720p), VP9 through the encoder pipeline and a real Link
// on loopback to a controller link in the same process. The screen is the
// host session benchmarks' time-code window (bench/HostSessionBench.h), in a
// process of its own as the host program sees it: under Wine a grab of the
// screen while a window of the grabbing process paints took several times as
// long. The road runs on a worker thread tuned as the host's session worker
// while the main thread reads its messages, as in the host program: under
// Wine a grab from the main thread took twenty times as long. Prints frames/s
// at 1080p and 720p, capture-to-queued and capture-to-received latency
// (p50/p95/p99), and the ratio of the road's rate to the encode-only rate of
// the same frames in the same run. scripts/bench.sh runs it on two cores.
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

#include "HostSessionBench.h"
#include "fixtures/peer/TunedWorker.h"
#include "core/link/Link.h"
#include "engine/video/HostEncoderPipeline.h"
#include "media/encode/VpxBackend.h"

using namespace kelvaron;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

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

  int sent = 0;
  uint32_t width = 0, height = 0;
  // One picture's buffer for every grab, as the host keeps its own.
  CpuFrame frame;
  // The encoder's opening and first key frame (seconds on a loaded machine)
  // fall in a warm-up that is not counted.
  for (const auto warm = Clock::now(); ms_between(warm, Clock::now()) < 3000.0;)
    if (capture.grab_cpu(&frame, max_side)) pipeline.encode_cpu(frame, params, &pair.host);
  // Its pictures have left before counting starts.
  for (int i = 0; i < 200 && pair.host.queued_video() > 0; ++i) Sleep(10);
  Sleep(100);
  const auto start = Clock::now();
  while (ms_between(start, Clock::now()) < seconds * 1000.0) {
    const auto t0 = Clock::now();
    if (!capture.grab_cpu(&frame, max_side)) continue;
    width = frame.width, height = frame.height;
    {
      std::lock_guard<std::mutex> lock(mutex);
      in_flight.push_back(t0);
    }
    if (pipeline.encode_cpu(frame, params, &pair.host) == kEncodeDone) {
      ++sent;
      to_queued.push_back(ms_between(t0, Clock::now()));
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

  // Pictures of the same screen through the encoder alone, grabbed outside
  // any timing.
  std::vector<CpuFrame> kept;
  for (int i = 0; i < 60; ++i) {
    CpuFrame picture;
    if (capture.grab_cpu(&picture, max_side)) kept.push_back(std::move(picture));
    Sleep(5);
  }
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
    for (const CpuFrame& f : kept) backend.encode(f.data(), static_cast<int32_t>(f.stride), &out, nullptr);
    encode_only = kept.size() / (ms_between(e0, Clock::now()) / 1000.0);
  }
  // The capture alone, for the share it takes.
  double capture_only = 0;
  {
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
         tag, bench::percentile(to_queued, 0.5), bench::percentile(to_queued, 0.95), bench::percentile(to_queued, 0.99),
         bench::percentile(to_received, 0.5), bench::percentile(to_received, 0.95), bench::percentile(to_received, 0.99),
         to_received.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 6;
  const std::unique_ptr<bench::TimeCodeWindow> window = bench::open_screen("capture_pipeline");
  if (!window) return 1;
  bool ok = false;
  kvtest::run_tuned_while_pumping([&] { ok = run("1080p", 0, seconds) && run("720p", 1280, seconds); });
  return ok ? 0 : 1;
}
