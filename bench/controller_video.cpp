// Pictures through the controller's session engine: VP9 screen content at
// 1920x1080 and 1280x720, each picture taken in by the engine's video intake
// and shown by its presenter in one turn (vsync off), against
// VpxCodec::decode + D3D11Presenter::present_bgra of the same frames on the
// same window, in the same run. Prints frames/s and per-picture ms (p50,
// p99) of both and the ratio engine / reference.
//
// The engine is driven through the test build's one-turn hook, on this
// thread, without a link: what is timed is the intake (checks, key-frame
// wait, decoder front) and the presenting, not the network. The two paths
// take turns in blocks of ten pictures, each on a window of its own.
//
//   bench_controller_video.exe [frames per size, default 120]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ScreenSequence.h"
#include "engine/session/SessionEngine.h"
#include "media/encode/VpxCodec.h"
#include "media/present/D3D11Presenter.h"

using namespace kelvaron;

#if !defined(KELVARON_TEST_BUILD)

int main() {
  std::fprintf(stderr, "bench_controller_video needs the test build (the engine's one-turn hook)\n");
  return 1;
}

#else

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

HWND make_window(int w, int h) {
  static const ATOM kClass = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KelvaronBenchControllerVideo";
    return RegisterClassW(&wc);
  }();
  (void)kClass;
  return CreateWindowExW(0, L"KelvaronBenchControllerVideo", L"session", WS_POPUP | WS_VISIBLE, 0, 0, w, h, nullptr,
                         nullptr, GetModuleHandleW(nullptr), nullptr);
}

void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// The per-picture times of one path; frames/s is pictures over their sum.
struct Samples {
  std::vector<double> ms;
  int failed = 0;

  template <typename Step>
  void take(size_t i, Step& step) {
    const Clock::time_point a = Clock::now();
    if (!step(i)) ++failed;
    ms.push_back(ms_between(a, Clock::now()));
    pump();
  }
  double per_second() const {
    double sum = 0;
    for (double v : ms) sum += v;
    return sum > 0 ? static_cast<double>(ms.size()) * 1000.0 / sum : 0;
  }
  double percentile(int p) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, ms.size() * static_cast<size_t>(p) / 100)];
  }
};

std::vector<std::vector<uint8_t>> encode_screen(int w, int h, int count) {
  std::vector<std::vector<uint8_t>> frames;
  VpxCodec encoder;
  if (!encoder.open_encoder(w, h, 8000000, 60, false, false)) return frames;
  for (int i = 0; i < count; ++i) {
    const std::vector<uint8_t> picture = bench::screen_frame(w, h, i);
    std::vector<uint8_t> out;
    if (!encoder.encode(picture.data(), w * 4, &out, nullptr) || out.empty()) return {};
    frames.push_back(std::move(out));
  }
  return frames;
}

bool measure(const char* label, int w, int h, int count) {
  const std::vector<std::vector<uint8_t>> frames = encode_screen(w, h, count);
  if (frames.size() != static_cast<size_t>(count)) {
    printf("controller_video %s: encoding failed\n", label);
    return false;
  }
  // One window each, at the same place; the one drawn into is raised.
  HWND engine_window = make_window(w, h);
  HWND reference_window = make_window(w, h);
  if (!engine_window || !reference_window) {
    printf("controller_video: no window (needs a display)\n");
    return false;
  }
  bool ok = true;
  Samples ours, bare;
  {
    // The engine: one turn per picture.
    SessionEngine engine;
    engine.set_session_window(engine_window);
    auto turn = [&](size_t i) {
      return engine.video_turn_for_tests(make_video(3, false, false, static_cast<uint32_t>(w),
                                                    static_cast<uint32_t>(h), frames[i].data(), frames[i].size()));
    };
    // The reference: the bare decoder and the presenter's BGRA upload.
    auto presenter = D3D11Presenter::create();
    if (!presenter->attach(reference_window, false)) {
      printf("controller_video %s: attach failed\n", label);
      ok = false;
    }
    presenter->set_vsync(false);
    VpxCodec codec;
    std::vector<uint8_t> bgra;
    auto step = [&](size_t i) {
      uint32_t stride = 0, dw = 0, dh = 0;
      return codec.decode(frames[i].data(), frames[i].size(), &bgra, &stride, &dw, &dh) &&
             presenter->present_bgra(dw, dh, stride, bgra.data());
    };
    // A few pictures each to warm up, then both from the key frame again, in
    // alternating blocks so that the load of the machine falls on both alike.
    constexpr size_t kBlock = 10;
    for (size_t i = 0; ok && i < std::min(kBlock, frames.size()); ++i) {
      turn(i);
      step(i);
    }
    for (size_t first = 0; ok && first < frames.size(); first += kBlock) {
      const size_t last = std::min(frames.size(), first + kBlock);
      SetWindowPos(engine_window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
      pump();
      for (size_t i = first; i < last; ++i) ours.take(i, turn);
      SetWindowPos(reference_window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
      pump();
      for (size_t i = first; i < last; ++i) bare.take(i, step);
    }
    presenter->release();
  }
  DestroyWindow(engine_window);
  DestroyWindow(reference_window);
  if (!ok) return false;

  printf("controller_video %s: %.1f frames/s through the engine (on_video + present; p50 %.2f ms, p99 %.2f ms), "
         "%.1f frames/s through VpxCodec::decode + present_bgra (p50 %.2f ms, p99 %.2f ms); ratio %.2f\n",
         label, ours.per_second(), ours.percentile(50), ours.percentile(99), bare.per_second(), bare.percentile(50),
         bare.percentile(99), ours.per_second() / bare.per_second());
  if (ours.failed || bare.failed) {
    printf("controller_video %s: not shown: %d by the engine, %d by the reference\n", label, ours.failed,
           bare.failed);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(20, atoi(argv[1])) : 120;
  const bool ok = measure("1080p", 1920, 1080, count) && measure("720p", 1280, 720, count);
  return ok ? 0 : 1;
}

#endif
