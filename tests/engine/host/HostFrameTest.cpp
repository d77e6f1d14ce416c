// The host's frame loop seen from outside: the frame-rate cap it reports, a
// controller that stops reading, and a session without an encoder.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/HostHarness.h"
#include "support/StallingForwarder.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

using nlohmann::json;

// A window over the whole screen painted with new noise every 15 ms, so
// that every captured picture differs from the last and compresses badly:
// each paint shows the same random pixels from another starting point, too
// far away for the encoder's motion search to find.
class MovingStripes {
 public:
  MovingStripes() {
    thread_ = std::thread([this] { run(); });
    while (!ready_.load()) Sleep(5);
  }
  ~MovingStripes() {
    if (HWND w = hwnd_.load()) PostMessageW(w, WM_CLOSE, 0, 0);
    thread_.join();
  }
  bool ok() const { return hwnd_.load() != nullptr; }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<MovingStripes*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_TIMER) {
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    }
    if (message == WM_PAINT && self) {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      self->seed_ = self->seed_ * 1664525u + 1013904223u;
      const size_t start = (self->seed_ >> 8) % (self->pixels_.size() / 2);
      BITMAPINFO info{};
      info.bmiHeader = {sizeof(BITMAPINFOHEADER), self->width_, -self->height_, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
      SetDIBitsToDevice(dc, 0, 0, self->width_, self->height_, 0, 0, 0, self->height_, self->pixels_.data() + start,
                        &info, DIB_RGB_COLORS);
      EndPaint(hwnd, &ps);
      return 0;
    }
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  void run() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KvMovingStripes";
    RegisterClassW(&wc);
    width_ = GetSystemMetrics(SM_CXSCREEN);
    height_ = GetSystemMetrics(SM_CYSCREEN);
    // Twice a screen of random pixels: any starting point in the first half
    // leaves a whole screen after it.
    pixels_.resize(static_cast<size_t>(width_) * height_ * 2);
    uint32_t value = 12345;
    for (uint32_t& p : pixels_) {
      value = value * 1664525u + 1013904223u;
      p = value >> 8;
    }
    HWND w = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"stripes", WS_POPUP, 0, 0, width_, height_, nullptr,
                             nullptr, wc.hInstance, nullptr);
    if (w) {
      SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      ShowWindow(w, SW_SHOW);
    }
    hwnd_ = w;
    ready_ = true;
    if (!w) return;
    SetTimer(w, 1, 15, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }
  // On the window's thread only.
  LONG width_ = 0;
  LONG height_ = 0;
  std::vector<uint32_t> pixels_;
  uint32_t seed_ = 1;
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

// A window over the whole screen in one grey with a square whose colour the
// test sets: between two settings nothing else on the screen changes.
class SpotWindow {
 public:
  static constexpr RECT kSpot{800, 480, 896, 576};
  SpotWindow() {
    thread_ = std::thread([this] { run(); });
    while (!ready_.load()) Sleep(5);
  }
  ~SpotWindow() {
    if (HWND w = hwnd_.load()) PostMessageW(w, WM_CLOSE, 0, 0);
    thread_.join();
  }
  bool ok() const { return hwnd_.load() != nullptr; }
  void set(COLORREF colour) {
    colour_ = colour;
    InvalidateRect(hwnd_.load(), &kSpot, FALSE);
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<SpotWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_PAINT && self) {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      HBRUSH grey = CreateSolidBrush(RGB(128, 128, 128));
      FillRect(dc, &ps.rcPaint, grey);
      DeleteObject(grey);
      HBRUSH spot = CreateSolidBrush(self->colour_.load());
      FillRect(dc, &kSpot, spot);
      DeleteObject(spot);
      EndPaint(hwnd, &ps);
      return 0;
    }
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  void run() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KvSpotWindow";
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"spot", WS_POPUP, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                             GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr, wc.hInstance, nullptr);
    if (w) {
      SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      ShowWindow(w, SW_SHOW);
    }
    hwnd_ = w;
    ready_ = true;
    if (!w) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }
  std::atomic<COLORREF> colour_{RGB(200, 30, 30)};
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

void admit(HostProgram& host, Controller& controller) {
  if (!controller.connected_ok()) {
    ASSERT_TRUE(controller.connect(host.port));
  }
  const size_t from = host.process.event_count();
  ASSERT_TRUE(controller.hello(0x8, "controller"));
  ASSERT_FALSE(host.signal(0, [](const json& a) { return a[0] == 3; }, kSlowMs, from).empty());
}

void advance(HostProgram& host, int64_t ms) {
  const size_t from = host.process.event_count();
  host.command({{"cmd", "advance"}, {"ms", ms}});
  ASSERT_FALSE(host.process.wait_for("advanced", kSlowMs, from).empty());
}

size_t logged(HostProgram& host, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : host.process.logs()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class HostFrames : public ::testing::Test {
 protected:
  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  HostProgram host;
};

TEST_F(HostFrames, HostMaximumCapsTheRateAndAStalledControllerQueuesNoSecondFrame) {
  MovingStripes noise;
  ASSERT_TRUE(noise.ok());
  // A custom bit rate far above what the noise needs: the stalled link's
  // socket buffers (megabytes over loopback) fill within seconds.
  host.settings({{"host_fps_max", 30}, {"quality", 4}, {"custom_mbps", 200}});
  ASSERT_TRUE(host.start("allow"));
  StallingForwarder forwarder(host.port);
  Controller controller;
  ASSERT_TRUE(controller.connect(forwarder.port()));
  ASSERT_NO_FATAL_FAILURE(admit(host, controller));
  ASSERT_FALSE(controller.process.wait_for("video", kSlowMs).empty());
  ASSERT_TRUE(host.process.wait_log("cap=30 ", kSlowMs));

  // The controller's end stops reading: frames stay at the source.
  forwarder.stall(true);
  host.command({{"cmd", "watch_video_queue"}});
  bool skipped = false;
  for (int attempt = 0; attempt < 240 && !skipped; ++attempt) {
    for (const std::string& line : host.process.logs()) {
      const size_t at = line.find("skip_q=");
      if (at != std::string::npos && line.compare(at, 9, "skip_q=0 ") != 0) skipped = true;
    }
    if (!skipped) Sleep(500);
  }
  EXPECT_TRUE(skipped) << "frames were skipped for the queue while the controller did not read";
  const size_t from = host.process.event_count();
  host.command({{"cmd", "watch_video_queue"}});
  const json queued = host.process.wait_for("video_queue", kSlowMs, from);
  EXPECT_LE(queued.value("max", 99), 1) << "over TCP at most one Video waits in the link";
  forwarder.stall(false);
}

// GDI capture delivers whole pictures; the host finds the part that changed
// and the encoder codes that alone. A change must still reach the
// controller's picture in full, and a second one after it.
TEST_F(HostFrames, GdiPicturesAreEncodedByWhatChanged) {
  SpotWindow window;
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(host.start("allow"));
  Controller controller;
  ASSERT_NO_FATAL_FAILURE(admit(host, controller));
  ASSERT_FALSE(controller.process.wait_for("video", kSlowMs).empty());
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  const json points = json::array({{(SpotWindow::kSpot.left + 48.0) / width, (SpotWindow::kSpot.top + 48.0) / height},
                                   {0.1, 0.1}});
  // Polls the controller's last decoded picture until the spot shows `rgb`
  // on the grey.
  auto shows = [&](std::array<int, 3> rgb) {
    json last;
    for (int attempt = 0; attempt < 120; ++attempt) {
      const size_t from = controller.process.event_count();
      controller.process.send({{"cmd", "colours"}, {"points", points}});
      last = controller.process.wait_for("colours", kSlowMs, from);
      bool match = !last.empty() && last["decoded"].get<uint64_t>() > 0;
      for (int c = 0; c < 3 && match; ++c) {
        match = std::abs(last["values"][0][c].get<int>() - rgb[c]) <= 12 &&
                std::abs(last["values"][1][c].get<int>() - 128) <= 4;
      }
      if (match) return true;
      Sleep(250);
    }
    ADD_FAILURE() << "the spot did not show " << rgb[0] << "," << rgb[1] << "," << rgb[2] << ": " << last.dump();
    return false;
  };
  ASSERT_TRUE(shows({200, 30, 30}));
  window.set(RGB(30, 180, 40));
  ASSERT_TRUE(shows({30, 180, 40}));
  window.set(RGB(40, 60, 210));
  ASSERT_TRUE(shows({40, 60, 210}));
  // Those changes went out as partial pictures: the statistics count them.
  bool partial = false;
  for (int attempt = 0; attempt < 240 && !partial; ++attempt) {
    for (const std::string& line : host.process.logs()) {
      const size_t at = line.find(" dirty=");
      if (at != std::string::npos && line.compare(at, 9, " dirty=0 ") != 0) partial = true;
    }
    if (!partial) Sleep(100);
  }
  EXPECT_TRUE(partial) << "no picture was encoded by its changed part";
}

TEST_F(HostFrames, NoEncoderEndsTheSession) {
  EnvOverride no_encoder(L"KELVARON_ENCODER", L"nvenc");  // not under Wine: nothing opens
  ASSERT_TRUE(host.start("allow", 0, {{"cmd", "freeze_clock"}, {"on", true}}));
  const std::string counting = "video: the session ends unless an encoder opens within 9999 ms";
  // Waits for the session's count to start, then moves the clock past it.
  auto run_out = [&](size_t sessions) {
    for (int waited = 0; waited < kSlowMs && logged(host, counting) < sessions; waited += 50) Sleep(50);
    ASSERT_EQ(logged(host, counting), sessions);
    ASSERT_NO_FATAL_FAILURE(advance(host, 10000));
  };
  {
    Controller controller;
    ASSERT_NO_FATAL_FAILURE(admit(host, controller));
    ASSERT_NO_FATAL_FAILURE(run_out(1));
    const json end = controller.end_session(kSlowMs);
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(end["value"], 15);
    EXPECT_TRUE(host.process.wait_log("video: no encoder could be opened for 10000 ms, ending the session", kSlowMs));
    EXPECT_FALSE(host.signal(11, [](const json& a) { return a[0] == "画面编码启动失败，会话已断开"; }).empty());
  }
  host.command({{"cmd", "other_sessions"}, {"n", 1}});
  ASSERT_NO_FATAL_FAILURE(advance(host, 3000));  // past the refusal after a host-side end
  Controller controller;
  ASSERT_NO_FATAL_FAILURE(admit(host, controller));
  ASSERT_NO_FATAL_FAILURE(run_out(2));
  const json end = controller.end_session(kSlowMs);
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end["value"], 10);
}

}  // namespace
}  // namespace kvtest
