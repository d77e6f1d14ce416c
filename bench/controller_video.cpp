// Pictures through the controller's session engine: VP9 screen content at
// 1920x1080 and 1280x720, each picture taken in by the engine's video intake
// and shown by its presenter in one turn (vsync off), against
// VpxCodec::decode + D3D11Presenter::present_bgra of the same frames on the
// same window, in the same run. Prints frames/s and per-picture ms (p50,
// p99) of both and the ratio engine / reference.
//
// The engine is driven through the test build's one-turn hook, on this
// thread, without a link: what is timed is the intake (checks, key-frame
// wait, decoder front) and the presenting, not the network.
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

struct Run {
  double per_second = 0;
  double p50 = 0;
  double p99 = 0;
  int failed = 0;
};

// Pictures/s over the whole pass and the spread of the per-picture times.
template <typename Step>
Run timed(size_t count, Step step) {
  std::vector<double> samples;
  samples.reserve(count);
  Run run;
  const Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    const Clock::time_point a = Clock::now();
    if (!step(i)) ++run.failed;
    samples.push_back(ms_between(a, Clock::now()));
    pump();
  }
  run.per_second = static_cast<double>(count) * 1000.0 / ms_between(t0, Clock::now());
  std::sort(samples.begin(), samples.end());
  run.p50 = samples[samples.size() / 2];
  run.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return run;
}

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
  HWND window = make_window(w, h);
  if (!window) {
    printf("controller_video: no window (needs a display)\n");
    return false;
  }
  const size_t warm = std::min<size_t>(10, frames.size());

  // The engine: one turn per picture. Each pass starts at the key frame.
  Run engine_run;
  {
    SessionEngine engine;
    engine.set_session_window(window);
    auto turn = [&](size_t i) {
      return engine.video_turn_for_tests(make_video(3, false, false, static_cast<uint32_t>(w),
                                                    static_cast<uint32_t>(h), frames[i].data(), frames[i].size()));
    };
    for (size_t i = 0; i < warm; ++i) turn(i);
    engine_run = timed(frames.size(), turn);
  }

  // The reference: the bare decoder and the presenter's BGRA upload.
  Run reference;
  {
    auto presenter = D3D11Presenter::create();
    if (!presenter->attach(window, false)) {
      printf("controller_video %s: attach failed\n", label);
      DestroyWindow(window);
      return false;
    }
    presenter->set_vsync(false);
    std::vector<uint8_t> bgra;
    VpxCodec codec;
    auto step = [&](size_t i) {
      uint32_t stride = 0, dw = 0, dh = 0;
      return codec.decode(frames[i].data(), frames[i].size(), &bgra, &stride, &dw, &dh) &&
             presenter->present_bgra(dw, dh, stride, bgra.data());
    };
    for (size_t i = 0; i < warm; ++i) step(i);
    reference = timed(frames.size(), step);
    presenter->release();
  }
  DestroyWindow(window);

  printf("controller_video %s: %.1f frames/s through the engine (on_video + present; p50 %.2f ms, p99 %.2f ms), "
         "%.1f frames/s through VpxCodec::decode + present_bgra (p50 %.2f ms, p99 %.2f ms); ratio %.2f\n",
         label, engine_run.per_second, engine_run.p50, engine_run.p99, reference.per_second, reference.p50,
         reference.p99, engine_run.per_second / reference.per_second);
  if (engine_run.failed || reference.failed) {
    printf("controller_video %s: not shown: %d by the engine, %d by the reference\n", label, engine_run.failed,
           reference.failed);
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
