// The host's frame loop seen from outside: the frame-rate cap it reports, a
// controller that stops reading, and a session without an encoder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/HostHarness.h"
#include "support/StallingForwarder.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

using nlohmann::json;

// A window over the whole screen painted with new noise every 15 ms, so
// that every captured picture differs from the last and compresses badly.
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
    static int phase = 0;
    if (message == WM_TIMER) {
      phase = (phase + 7) % 64;
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    }
    if (message == WM_PAINT) {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT client;
      GetClientRect(hwnd, &client);
      // Blocks of new colours every time: pictures that compress badly.
      static uint32_t seed = 12345;
      for (int y = 0; y < client.bottom; y += 24) {
        for (int x = 0; x < client.right; x += 24) {
          seed = seed * 1664525u + 1013904223u;
          RECT r{x, y, x + 24, y + 24};
          SetDCBrushColor(dc, RGB(seed >> 24, (seed >> 16) & 0xFF, (seed >> 8) & 0xFF));
          FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
        }
      }
      (void)phase;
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
    HWND w = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"stripes", WS_POPUP | WS_VISIBLE, 0, 0,
                             GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr,
                             wc.hInstance, nullptr);
    hwnd_ = w;
    ready_ = true;
    if (!w) return;
    SetTimer(w, 1, 15, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }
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

class HostFrames : public ::testing::Test {
 protected:
  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  HostProgram host;
};

TEST_F(HostFrames, HostMaximumCapsTheRateAndAStalledControllerQueuesNoSecondFrame) {
  MovingStripes noise;
  ASSERT_TRUE(noise.ok());
  host.settings({{"host_fps_max", 30}});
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

TEST_F(HostFrames, NoEncoderEndsTheSession) {
  EnvOverride no_encoder(L"KELVARON_ENCODER", L"nvenc");  // not under Wine: nothing opens
  ASSERT_TRUE(host.start("allow"));
  {
    Controller controller;
    ASSERT_NO_FATAL_FAILURE(admit(host, controller));
    const json end = controller.end_session(kSlowMs);
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(end["value"], 15);
    EXPECT_TRUE(host.process.wait_log("video: no encoder could be opened for", kSlowMs));
    EXPECT_FALSE(host.signal(11, [](const json& a) { return a[0] == "画面编码启动失败，会话已断开"; }).empty());
  }
  host.command({{"cmd", "other_sessions"}, {"n", 1}});
  std::unique_ptr<Controller> controller = connect_when_let_in(host.port);
  ASSERT_TRUE(controller);
  ASSERT_NO_FATAL_FAILURE(admit(host, *controller));
  const json end = controller->end_session(kSlowMs);
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end["value"], 10);
}

}  // namespace
}  // namespace kvtest
