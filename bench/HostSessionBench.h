// What the host session benchmarks share: a screen window that paints the
// performance counter's time as a block code (tests/fixtures/peer/TimeCode.h,
// painted by tests/fixtures/time_code_window.cpp); a whole host session
// between the host test program and link_peer.exe as the controller, whose
// decoded pictures are read for that code; and the reference of GDI capture
// plus VP9 encoding alone, timed by the same code, in a process of its own
// built like the host program (tests/fixtures/capture_encode_reference.cpp).
// Ages run from the moment the window painted the time to the moment the
// picture showing it was decoded (session) or encoded (reference).
//
// Threads: everything runs on the caller's thread.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures/peer/TimeCode.h"
#include "support/HostHarness.h"
#include "support/ScriptedProcess.h"
#include "support/TestSupport.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Pictures per second and the ages of the time codes they showed.
struct Figures {
  double fps = 0;
  double p50 = 0, p95 = 0, p99 = 0;
  size_t pictures = 0;    // pictures whose code was read
  size_t unreadable = 0;  // pictures caught mid-paint or covered
  uint32_t width = 0, height = 0;  // the pictures' size

  static Figures of(const std::vector<double>& ages, size_t unreadable, double seconds) {
    Figures f;
    f.pictures = ages.size();
    f.unreadable = unreadable;
    f.fps = seconds > 0 ? static_cast<double>(ages.size() + unreadable) / seconds : 0;
    f.p50 = percentile(ages, 0.50);
    f.p95 = percentile(ages, 0.95);
    f.p99 = percentile(ages, 0.99);
    return f;
  }
};

inline void print_figures(const char* bench, const char* what, const Figures& f) {
  printf("%s %s (%ux%u): %.1f frames/s; age p50 %.1f / p95 %.1f / p99 %.1f ms (%zu read, %zu unreadable)\n", bench,
         what, f.width, f.height, f.fps, f.p50, f.p95, f.p99, f.pictures, f.unreadable);
  fflush(stdout);
}

// `what` against the reference: frames/s and the median age as ratios.
inline void print_ratio(const char* bench, const char* what, const Figures& f, const Figures& reference) {
  printf("%s ratio %s / reference: frames/s %.2f, p50 age %.2f, p95 age %.2f\n", bench, what,
         reference.fps > 0 ? f.fps / reference.fps : 0.0, reference.p50 > 0 ? f.p50 / reference.p50 : 0.0,
         reference.p95 > 0 ? f.p95 / reference.p95 : 0.0);
  fflush(stdout);
}

// The screen the host serves: time_code_window.exe (tests/fixtures), a
// topmost window over the whole screen with the time code in its top strip,
// painted every few milliseconds in a process of its own. Under Wine the painted
// pixels reach the X screen when the window's surface is flushed, so ages
// include that delay as they include composition on Windows.
class TimeCodeWindow {
 public:
  TimeCodeWindow() {
    if (!process_.start(L"\"" + kvtest::exe_dir() + L"\\time_code_window.exe\"")) return;
    const nlohmann::json ready = process_.wait_for("ready", kvtest::kSlowMs);
    width_ = ready.value("width", 0);
    height_ = ready.value("height", 0);
  }
  ~TimeCodeWindow() {
    if (!process_.running()) return;
    process_.send({{"cmd", "quit"}});
    if (process_.wait_exit(10000) < 0) process_.kill();
  }
  TimeCodeWindow(const TimeCodeWindow&) = delete;
  TimeCodeWindow& operator=(const TimeCodeWindow&) = delete;

  bool ok() const { return width_ > 0 && height_ > 0; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Polls the screen until the code reads back; false after the deadline.
  bool wait_readable(int timeout_ms = 20000) const {
    const Clock::time_point start = Clock::now();
    while (ms_since(start) < timeout_ms) {
      std::vector<uint8_t> pixels;
      if (grab_screen(&pixels)) {
        uint32_t value = 0;
        if (timecode::read(pixels.data(), static_cast<size_t>(width_) * 4, static_cast<uint32_t>(width_),
                           static_cast<uint32_t>(height_), &value))
          return true;
      }
      Sleep(100);
    }
    return false;
  }

 private:
  bool grab_screen(std::vector<uint8_t>* pixels) const {
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width_;
    info.bmiHeader.biHeight = -height_;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bitmap) {
      HGDIOBJ old = SelectObject(memory, bitmap);
      ok = BitBlt(memory, 0, 0, width_, height_, screen, 0, 0, SRCCOPY) != 0;
      GdiFlush();
      if (ok) {
        const auto* p = static_cast<const uint8_t*>(bits);
        pixels->assign(p, p + static_cast<size_t>(width_) * height_ * 4);
      }
      SelectObject(memory, old);
      DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
  }

  kvtest::ScriptedProcess process_;
  int width_ = 0, height_ = 0;
};

// Seconds per measurement: the first argument, 10 when none is given.
inline int seconds_argument(int argc, char** argv) { return argc > 1 ? std::max(1, atoi(argv[1])) : 10; }

// Winsock up and the time-code window on the screen; null (after saying
// why) when the window does not show.
inline std::unique_ptr<TimeCodeWindow> open_screen(const char* bench_name) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  auto window = std::make_unique<TimeCodeWindow>();
  if (window->ok() && window->wait_readable()) return window;
  printf("%s: the time code window does not show (needs a display)\n", bench_name);
  return nullptr;
}

// The reference: GDI capture plus VP9 encoding alone, paced and sized as the
// host paces and sizes a session with the default settings, in
// capture_encode_reference.exe (tests/fixtures), for `seconds` after
// `warmup_ms`. Ages run from the painting to the end of the encoding.
inline Figures capture_encode_reference(int seconds, int warmup_ms = 3000) {
  kvtest::ScriptedProcess process;
  if (!process.start(L"\"" + kvtest::exe_dir() + L"\\capture_encode_reference.exe\" --seconds " +
                     std::to_wstring(seconds) + L" --warmup-ms " + std::to_wstring(warmup_ms)))
    return {};
  const nlohmann::json figures = process.wait_for("figures", seconds * 1000 + warmup_ms + kvtest::kSlowMs);
  process.wait_exit(10000);
  if (figures.empty()) return {};
  std::vector<double> ages;
  for (const nlohmann::json& a : figures["ages"]) ages.push_back(a.get<double>());
  Figures f = Figures::of(ages, figures.value("unreadable", size_t{0}), figures.value("seconds", 0.0));
  f.width = figures.value("width", 0u);
  f.height = figures.value("height", 0u);
  return f;
}

// The figures of the pictures a link_peer.exe controller decoded between its
// events `from` and `to`, over `seconds`; the size is that of the last
// announcement before `to`, even one before `from`.
inline Figures figures_between(kvtest::ScriptedProcess& controller, size_t from, size_t to, double seconds) {
  const std::vector<nlohmann::json> events = controller.events();
  std::vector<double> ages;
  size_t unreadable = 0;
  uint32_t width = 0, height = 0;
  for (size_t i = 0; i < events.size() && i < to; ++i) {
    const nlohmann::json& e = events[i];
    const std::string name = e.value("event", std::string());
    if (name == "video") {
      width = e.value("width", 0u);
      height = e.value("height", 0u);
    }
    if (i < from || name != "frame") continue;
    if (e.contains("age_ms")) ages.push_back(e["age_ms"].get<double>());
    else ++unreadable;
  }
  Figures f = Figures::of(ages, unreadable, seconds);
  f.width = width;
  f.height = height;
  return f;
}

// One whole session: the host test program (it lets the controller in at
// once, LAN announcements off, `host_settings` merged into its settings)
// and link_peer.exe controlling it with VP9, reading each decoded picture's
// code. `start` returns once pictures with a readable code arrive; `measure`
// then counts for a while. The host stays up until the object goes, so a
// caller can look at what it left (files, log) in between.
class HostSessionRun {
 public:
  explicit HostSessionRun(nlohmann::json host_settings = nlohmann::json::object(), uint32_t hello_flags = 0x8)
      : settings_(std::move(host_settings)), flags_(hello_flags) {}
  ~HostSessionRun() {
    if (controller.process.running()) controller.process.send({{"cmd", "close"}});
    if (host.process.running()) {
      host.command({{"cmd", "quit"}});
      if (host.process.wait_exit(10000) < 0) host.process.kill();
    }
  }

  bool start(std::string* error) {
    host.settings(settings_);
    {
      kvtest::EnvOverride silent(L"KELVARON_LAN_SILENT", L"1");
      if (!host.start("allow")) return fail(error, "the host program did not start");
    }
    if (!controller.connect(host.port)) return fail(error, "the controller could not connect");
    if (!controller.hello(flags_, "bench")) return fail(error, "the controller could not say Hello");
    if (controller.process.wait_for("video", kvtest::kSlowMs).empty()) return fail(error, "no picture arrived");
    const size_t from = controller.process.event_count();
    controller.process.send({{"cmd", "timecodes"}, {"on", true}});
    const nlohmann::json first = controller.process.wait_event(
        [](const nlohmann::json& e) { return e.value("event", std::string()) == "frame" && e.contains("age_ms"); },
        kvtest::kSlowMs, from);
    if (first.empty()) return fail(error, "no decoded picture showed a readable time code");
    return true;
  }

  // Counts the pictures decoded over `seconds` after `warmup_ms`.
  Figures measure(int seconds, int warmup_ms = 2000) {
    Sleep(static_cast<DWORD>(warmup_ms));
    const size_t from = controller.process.event_count();
    const Clock::time_point start = Clock::now();
    Sleep(static_cast<DWORD>(seconds * 1000));
    const size_t to = controller.process.event_count();
    return figures_between(controller.process, from, to, ms_since(start) / 1000.0);
  }

  kvtest::HostProgram host;
  kvtest::Controller controller;

 private:
  static bool fail(std::string* error, const char* why) {
    if (error) *error = why;
    return false;
  }
  nlohmann::json settings_;
  uint32_t flags_;
};

}  // namespace bench
