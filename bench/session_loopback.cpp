// The host session carried on to the presented picture (scripts/bench.sh runs
// it on an Xvfb screen of 1280x720 and one of 1920x1080, on two cores): the
// host test program serves the time-code window over loopback to the
// controller's own session engine in this process, which decodes the VP9
// pictures and presents them into a window under the time-code window. A
// test-build hook stamps each picture as its present returns and reads the
// time code's strip of every Nth presented picture (from the picture in
// memory when GDI drew it, else copied back and read one picture later so
// that the engine does not wait for the device); a picture's age is its
// present time less the time its code carries. Prints presented frames/s, the
// age of the pictures read (p50/p95/p99), the stalls (the longest gap between
// presented pictures, the seconds with none) and the path the session took,
// beside the decode-only figures of the host session benchmark (link_peer.exe
// decoding the same stream) measured in the same run, and the ratios. Beside
// them, what the controller's heads-up record said each second while
// counting: the round trip it reported to the host (which cuts the rate when
// it rises) and the kilobits per second received. With KELVARON_BENCH_NATIVE
// naming the line of bench/native/session_loopback.cpp (scripts/bench.sh runs
// it on the same screen and cores just before), it prints that native
// pipeline (grab, VP9 in real time, decode, display) and the session's ratio
// to it. Last, where the time went: both processes trace each picture's road
// (capture, conversion, encoding, the link, decoding, upload, present; see
// core/base/PictureTrace.h) while counting, and the bench joins the two files
// into the p50 and p95 of each stage and the share of the pictures captured
// that were never presented, by the stage they were last seen at; the same
// again for the first seconds (connecting and the warm-up), which decide the
// frame-rate cap the controller starts the counted seconds with.
//
//   bench_session_loopback.exe [seconds, default 10] [read every Nth picture, default 1]
#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "HostSessionBench.h"
#include "core/base/PictureTrace.h"
#include "core/base/PictureTraceTable.h"
#include "core/base/Text.h"
#include "engine/session/PresentHook.h"
#include "engine/session/SessionEngine.h"
#include "support/ProfileScope.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

namespace {

// What the hook saw while counting is on. The hook runs on the engine's
// thread, the measuring on the UI thread.
struct Presented {
  std::mutex mutex;
  bool counting = false;
  size_t seen = 0;       // every picture presented, counting or not
  size_t presented = 0;  // while counting
  std::vector<double> ages;
  size_t unreadable = 0;
  uint32_t width = 0, height = 0;
  std::vector<bench::Clock::time_point> times;  // of the pictures presented while counting

  void count() {
    const bench::Clock::time_point now = bench::Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    ++seen;
    if (!counting) return;
    ++presented;
    times.push_back(now);
  }

  void take(int64_t presented_counter, uint32_t w, uint32_t h, const uint8_t* part, uint32_t part_width) {
    uint32_t painted = 0;
    const bool read = timecode::read(part, size_t{part_width} * 4, w, h, &painted);
    std::lock_guard<std::mutex> lock(mutex);
    width = w;
    height = h;
    if (!counting) return;
    if (read) ages.push_back(timecode::age_ms(painted, timecode::units_of(presented_counter)));
    else ++unreadable;
  }
};

// The screen changes all the time, so every stretch without a presented
// picture is a stall: the longest one, and the whole seconds of the counted
// period in which nothing was presented.
struct Stalls {
  double longest_ms = 0;
  int empty_seconds = 0;
  int seconds = 0;

  static Stalls of(const std::vector<bench::Clock::time_point>& times, bench::Clock::time_point from,
                   bench::Clock::time_point to) {
    Stalls s;
    const auto ms = [](bench::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    bench::Clock::time_point last = from;
    for (const bench::Clock::time_point& t : times) {
      s.longest_ms = std::max(s.longest_ms, ms(t - last));
      last = t;
    }
    s.longest_ms = std::max(s.longest_ms, ms(to - last));
    s.seconds = static_cast<int>(ms(to - from) / 1000.0);
    size_t next = 0;
    for (int k = 0; k < s.seconds; ++k) {
      const bench::Clock::time_point end = from + std::chrono::seconds(k + 1);
      bool any = false;
      while (next < times.size() && times[next] < end) {
        any = true;
        ++next;
      }
      if (!any) ++s.empty_seconds;
    }
    return s;
  }
};

struct PresentedRun {
  bench::Figures figures;
  Stalls stalls;
  size_t presented = 0;
  std::string path;  // the route the session took
  std::vector<double> rtts;  // ms, one per heads-up record while counting
  std::vector<double> kbps;
  // The host's frame loop statistics lines ("host: enc=…", every 5 s) of the
  // counted period: where its time went (wait, grab, encode work).
  std::vector<std::string> host_stats;
  std::string stages;  // the picture trace's table, or why there is none
  std::string first_stages;  // the same for the pictures captured before counting
};

// The picture-trace files the processes left in `folder`.
std::vector<std::wstring> trace_files(const std::wstring& folder) {
  std::vector<std::wstring> files;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((folder + L"\\picture-trace-*.txt").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return files;
  do {
    files.push_back(folder + L"\\" + found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return files;
}

// The host test program serving this display over loopback to a session
// engine in this process that presents into a window of `width` x `height`;
// counts the presented pictures for `seconds` after a warm-up. False, with
// the reason in `error`, when no picture was presented.
bool run_presented_session(int seconds, int width, int height, uint32_t every, PresentedRun* out,
                           std::string* error) {
  kvtest::use_ui_dispatcher();
  Presented presented;
  kelvaron::PresentHook hook;
  // The code's strip and a little more.
  hook.width_share = 1.0f / timecode::kWidthDivisor;
  hook.height_share = 1.0f / timecode::kStripDivisor + 0.01f;
  hook.every = every;
  hook.on_presented = [&presented] { presented.count(); };
  hook.on_read = [&presented](int64_t counter, uint32_t w, uint32_t h, const uint8_t* part, uint32_t part_width,
                              uint32_t) { presented.take(counter, w, h, part, part_width); };
  kelvaron::set_present_hook_for_tests(hook);
  bool flowing = false;
  // Both processes trace the pictures' road into this folder: the host
  // program finds the switch in the environment it inherits.
  kvtest::TempDir trace_folder;
  int64_t started_at = 0, counted_from = 0, counted_to = 0;
  {
    kvtest::EnvOverride trace(L"KELVARON_PICTURE_TRACE", trace_folder.path());
    kelvaron::picture_trace_from_env();
    kvtest::HostProgram host;
    kvtest::ProfileScope controller_profile;  // the controller's data folder, apart from the host's
    kvtest::EnvOverride api(L"KELVARON_API", kelvaron::utf8_to_wide(host.server->base()));
    kvtest::EnvOverride token(L"KELVARON_TEST_ACCOUNT_TOKEN", L"bench-token");
    {
      kvtest::EnvOverride silent(L"KELVARON_LAN_SILENT", L"1");
      if (!host.start("allow")) {
        *error = "the host program did not start";
        kelvaron::set_present_hook_for_tests({});
        return false;
      }
    }
    // The session window lies just right of the screen: it presents all the
    // same, and the host's capture sees only the time code (Wine draws a
    // Direct3D window over every other window, so one on the screen would
    // be captured and show itself).
    kvtest::SessionWindow session_window(width, 0, width, height);
    kelvaron::SessionEngine engine;
    kvtest::EngineLog log(engine);
    // Heads-up records arrive on the UI thread, as the counting flag is set.
    bool counting_hud = false;
    kelvaron::Connection hud = engine.hud.connect([&](const kelvaron::SessionHud& h) {
      if (!counting_hud) return;
      out->rtts.push_back(h.rtt);
      out->kbps.push_back(h.kbps);
    });
    engine.set_session_window(session_window.hwnd());
    started_at = kelvaron::picture_clock();
    engine.start(L"127.0.0.1:" + std::to_wstring(host.port), L"", false, false);
    flowing = log.wait_connected(kvtest::kSlowMs) && kvtest::pump_ui_until(
        [&] {
          std::lock_guard<std::mutex> lock(presented.mutex);
          return presented.seen > 0;
        },
        kvtest::kSlowMs);
    if (flowing) {
      kvtest::pump_ui_until([] { return false; }, 2000);  // warm-up
      const DWORD start = GetTickCount();
      const bench::Clock::time_point counting_from = bench::Clock::now();
      {
        std::lock_guard<std::mutex> lock(presented.mutex);
        presented.counting = true;
      }
      counting_hud = true;
      counted_from = kelvaron::picture_clock();
      const size_t host_lines = host.process.logs().size();
      kvtest::pump_ui_until([] { return false; }, static_cast<DWORD>(seconds * 1000));
      counted_to = kelvaron::picture_clock();
      counting_hud = false;
      const std::vector<std::string> lines = host.process.logs();
      for (size_t i = host_lines; i < lines.size(); ++i)
        if (lines[i].find("host: enc=") != std::string::npos) out->host_stats.push_back(lines[i]);
      std::lock_guard<std::mutex> lock(presented.mutex);
      presented.counting = false;
      out->stalls = Stalls::of(presented.times, counting_from, bench::Clock::now());
      const double elapsed = (GetTickCount() - start) / 1000.0;
      out->figures = bench::Figures::of(presented.ages, presented.unreadable, elapsed);
      out->figures.fps = elapsed > 0 ? static_cast<double>(presented.presented) / elapsed : 0;
      out->figures.width = presented.width;
      out->figures.height = presented.height;
      out->presented = presented.presented;
      const kelvaron::Link& link = engine.link_for_tests();
      out->path = link.peer_label() + (link.udp_up() ? ", media over UDP" : ", media over TCP") +
                  (engine.via_relay() ? ", relayed" : ", direct");
    }
    // The host writes its marks a quarter second apart and is ended from
    // outside: a second more of pictures puts the counted ones in its file.
    if (flowing) kvtest::pump_ui_until([] { return false; }, 1000);
    engine.stop();
    log.wait_finished();
  }
  kelvaron::picture_trace_close();
  if (flowing) {
    const std::vector<std::wstring> files = trace_files(trace_folder.path());
    kelvaron::PictureTraceTable table;
    std::string trace_error;
    if (files.size() != 2) {
      out->stages = "session_loopback: the picture trace left " + std::to_string(files.size()) +
                    " files, not one per process\n";
    } else if (!kelvaron::build_picture_table(files, counted_from, counted_to, &table, &trace_error)) {
      out->stages = "session_loopback: the picture trace: " + trace_error + "\n";
    } else {
      out->stages = kelvaron::format_picture_table(table, "session_loopback stages| ");
      kelvaron::PictureTraceTable first;
      if (kelvaron::build_picture_table(files, started_at, counted_from - 1, &first, &trace_error))
        out->first_stages = kelvaron::format_picture_table(first, "session_loopback first stages| ");
    }
  }
  kelvaron::set_present_hook_for_tests({});
  if (!flowing) *error = "no picture was presented";
  return flowing;
}

// The native pipeline's line ("native <w> <h> <fps> <p50> <p95> <p99> <read>
// <unreadable>"); false when there is none.
bool native_figures(bench::Figures* out) {
  const char* path = std::getenv("KELVARON_BENCH_NATIVE");
  if (!path) return false;
  std::ifstream in(path);
  std::string tag;
  bench::Figures f;
  if (!(in >> tag >> f.width >> f.height >> f.fps >> f.p50 >> f.p95 >> f.p99 >> f.pictures >> f.unreadable) ||
      tag != "native")
    return false;
  *out = f;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = bench::seconds_argument(argc, argv);
  const uint32_t every = argc > 2 ? static_cast<uint32_t>(std::max(1, atoi(argv[2]))) : 1;
  const std::unique_ptr<bench::TimeCodeWindow> window = bench::open_screen("session_loopback");
  if (!window) return 1;
  printf("session_loopback: screen %dx%d, %d s per measurement, code read from every %u. presented picture\n",
         window->width(), window->height(), seconds, every);
  fflush(stdout);

  // The reference of this run: the same host session decoded by link_peer.exe.
  bench::Figures decoded;
  {
    bench::HostSessionRun run;
    std::string error;
    if (!run.start(&error)) {
      printf("session_loopback: decode-only session: %s\n", error.c_str());
      return 1;
    }
    decoded = run.measure(seconds);
  }
  bench::print_figures("session_loopback", "decode only (host_session), capture to decoded", decoded);

  PresentedRun presented;
  std::string error;
  if (!run_presented_session(seconds, window->width(), window->height(), every, &presented, &error)) {
    printf("session_loopback: %s\n", error.c_str());
    return 1;
  }
  bench::print_figures("session_loopback", "session engine, capture to presented", presented.figures);
  printf("session_loopback: %zu pictures presented, path: %s\n", presented.presented, presented.path.c_str());
  printf("session_loopback stalls: longest gap between presented pictures %.0f ms; %d of %d seconds with none "
         "presented\n",
         presented.stalls.longest_ms, presented.stalls.empty_seconds, presented.stalls.seconds);
  if (!presented.rtts.empty()) {
    const double rtt_max = *std::max_element(presented.rtts.begin(), presented.rtts.end());
    const double kbps_min = *std::min_element(presented.kbps.begin(), presented.kbps.end());
    printf("session_loopback: controller's reported rtt p50 %.0f / max %.0f ms; received kbps p50 %.0f / min %.0f "
           "(%zu heads-up records)\n",
           bench::percentile(presented.rtts, 0.5), rtt_max, bench::percentile(presented.kbps, 0.5), kbps_min,
           presented.rtts.size());
  }
  for (const std::string& line : presented.host_stats) printf("session_loopback host| %s\n", line.c_str());
  bench::print_ratio("session_loopback", "presented", presented.figures, decoded);
  printf("session_loopback: where the time went, pictures captured while counting (one clock for both processes)\n%s",
         presented.stages.c_str());
  if (!presented.first_stages.empty())
    printf("session_loopback: the first seconds, pictures captured from the session's start until counting\n%s",
           presented.first_stages.c_str());
  bench::Figures native;
  if (native_figures(&native)) {
    bench::print_figures("session_loopback", "native pipeline (Xlib grab, libvpx VP9 real time, decode, display)",
                         native);
    printf("session_loopback ratio presented / native pipeline: frames/s %.2f, p50 age %.2f, p95 age %.2f\n",
           native.fps > 0 ? presented.figures.fps / native.fps : 0.0,
           native.p50 > 0 ? presented.figures.p50 / native.p50 : 0.0,
           native.p95 > 0 ? presented.figures.p95 / native.p95 : 0.0);
  } else if (std::getenv("KELVARON_BENCH_NATIVE")) {
    printf("session_loopback: the native pipeline left no figures\n");
  }
  return 0;
}
