// Pictures from the host to the screen: VP9 colour bars decoded and shown in
// a real session window, an H.264 stream through the system decoder, the
// key-frame wait, a backlog in one turn, the picture after a reconnect, extra
// views (on Direct3D and drawn by GDI), and the frame-rate cap when decoding falls behind or the window is
// out of sight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"
#include "media/present/D3D11Presenter.h"
#include "media/present/SurfaceWindow.h"
#include "support/DecodeTestSupport.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/MediaTestSupport.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr uint32_t kRefresh = static_cast<uint32_t>(ControlKind::RefreshPicture);

// The session window, one for the program: Wine takes two seconds to
// destroy a window a presenter drew into. Each test takes it at its place,
// shown and painted black, so no picture of an earlier test is on the screen.
class SharedWindow {
 public:
  SharedWindow() {
    static kvtest::SessionWindow* const window = new kvtest::SessionWindow(100, 100, kWidth, kHeight);
    hwnd_ = window->hwnd();
    if (!hwnd_) return;
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    SetWindowPos(hwnd_, HWND_TOP, 100, 100, kWidth, kHeight, SWP_SHOWWINDOW);
    const RECT all{0, 0, kWidth, kHeight};
    HDC dc = GetDC(hwnd_);
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    ReleaseDC(hwnd_, dc);
    GdiFlush();
  }
  HWND hwnd() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
};

struct Watching {
  kvtest::ControllerSetup controller;
  kvtest::LocalHost host;
  SharedWindow window;
  SessionEngine engine;
  kvtest::EngineLog log{engine};
  std::vector<Connection> connections;
  std::vector<std::pair<int, int>> first_frames;
  std::vector<std::vector<uint8_t>> frames = kvtest::vp9_bars(kWidth, kHeight, 40);
  size_t next = 0;
  bool ok = false;

  // `software`: the session's software-rendering setting.
  explicit Watching(bool software = false) {
    kvtest::use_ui_dispatcher();
    engine.set_render_options(false, false, true, software);
    connections.push_back(engine.first_frame.connect([this](int w, int h) { first_frames.emplace_back(w, h); }));
    engine.set_session_window(window.hwnd());
    host.serve();
    engine.start(utf8_to_wide(host.address()), L"", false, false);
    ok = window.hwnd() && frames.size() == 40 && host.wait_connected() && log.wait_connected();
    if (ok) host.admit();
  }
  ~Watching() {
    // The test's own slots go first: the engine's last signals fire while it
    // stops, after the test's locals they write into are gone.
    connections.clear();
    engine.stop();
    log.wait_finished();
  }
  void send_next() { host.send(kvtest::video_packet(3, kWidth, kHeight, frames[next++ % frames.size()])); }
  bool wait_first_frame() {
    return kvtest::pump_ui_until([this] { return !first_frames.empty(); });
  }
};

bool close_to(const std::array<uint8_t, 3>& bgr, const std::array<uint8_t, 3>& rgb, int tolerance) {
  return std::abs(bgr[0] - rgb[2]) <= tolerance && std::abs(bgr[1] - rgb[1]) <= tolerance &&
         std::abs(bgr[2] - rgb[0]) <= tolerance;
}

// An extra view of the picture's bottom right quarter, on a 160x120 window at
// 500,100.
ExtraView bottom_right_quarter(HWND window) {
  ExtraView view;
  view.window = window;
  view.x = 0.5f;
  view.y = 0.5f;
  view.width = 0.5f;
  view.height = 0.5f;
  view.pixel_width = 160;
  view.pixel_height = 120;
  return view;
}

// The fifth bar (magenta) at that view's left edge, on the screen, once
// `also` holds too. The host goes on streaming, as a real one does, so a
// picture shown before the new window was on the screen is shown again.
bool extra_view_shows_fifth_bar(Watching& w, const std::function<bool()>& also = [] { return true; }) {
  int64_t sent_at = now_ms();
  return kvtest::pump_ui_until(
      [&] {
        if (also() && close_to(kvtest::screen_pixel(500 + 10, 160), kvtest::kBars[4], 24)) return true;
        if (now_ms() - sent_at >= 250) {
          sent_at = now_ms();
          w.send_next();
        }
        return false;
      },
      20000);
}

// On both presenting roads: Direct3D, and GDI where the device renders in
// software (the software-rendering setting forces such a device).
class SessionVideoRoads : public ::testing::TestWithParam<bool> {};

TEST_P(SessionVideoRoads, ColourBarsReachTheWindowAndTheSnapshot) {
  // Each road as in a fresh process: a test before may have found Direct3D's
  // presents slow, which sends every later window of the process to GDI.
  forget_slow_presents_for_tests();
  kvtest::LogCapture log;
  Watching w(GetParam());
  ASSERT_TRUE(w.ok);
  std::vector<FrameShot> shots;
  w.connections.push_back(w.engine.snapshot.connect([&](const FrameShot& s) { shots.push_back(s); }));
  w.send_next();
  ASSERT_TRUE(w.wait_first_frame());
  EXPECT_EQ(w.first_frames[0], std::make_pair(kWidth, kHeight));
  EXPECT_TRUE(w.log.saw_status(L"已连接"));

  // The window shows the bars: the centre of each bar, polled on the screen.
  ASSERT_TRUE(kvtest::pump_ui_until(
      [&] {
        for (int bar = 0; bar < 8; ++bar) {
          const int x = 100 + bar * kWidth / 8 + kWidth / 16;
          if (!close_to(kvtest::screen_pixel(x, 100 + kHeight / 2), kvtest::kBars[bar], 24)) return false;
        }
        return true;
      },
      20000));

  w.engine.request_snapshot(0);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !shots.empty(); }));
  ASSERT_EQ(shots[0].width, kWidth);
  ASSERT_EQ(shots[0].height, kHeight);
  ASSERT_EQ(shots[0].pixels->size(), size_t{kWidth} * kHeight * 4);
  for (int bar = 0; bar < 8; ++bar) {
    const size_t at = (size_t{kHeight / 2} * kWidth + bar * kWidth / 8 + kWidth / 16) * 4;
    const auto& px = *shots[0].pixels;
    EXPECT_TRUE(close_to({px[at], px[at + 1], px[at + 2]}, kvtest::kBars[bar], 24)) << "bar " << bar;
  }
  if (GetParam()) {
    EXPECT_EQ(log.count("presenter: drawing with GDI (software Direct3D device)"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Presenters, SessionVideoRoads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Gdi" : "Direct3D"; });

// {B, G, R} of a Y'CbCr sample as the session shows system-decoded pictures:
// BT.709 coefficients, full range.
std::array<int, 3> bt709_full(int y, int u, int v) {
  auto clamp = [](double c) { return static_cast<int>(std::lround(std::clamp(c, 0.0, 255.0))); };
  const double cb = u - 128.0;
  const double cr = v - 128.0;
  return {clamp(y + 1.8556 * cb), clamp(y - 0.1873 * cb - 0.4681 * cr), clamp(y + 1.5748 * cr)};
}

TEST(SessionVideo, H264PicturesReachTheSnapshotInFullRangeBt709) {
  Watching w;
  ASSERT_TRUE(w.ok);
  const auto units = kvtest::split_access_units(kvtest::decode_file("h264.h264"), false);
  const std::vector<uint8_t> yuv = kvtest::decode_file("h264.yuv");  // the reference decode, I420
  ASSERT_FALSE(units.empty());
  ASSERT_GE(yuv.size(), size_t{kWidth} * kHeight * 3 / 2);
  // The first access unit (an IDR picture) again and again: whatever the
  // decoder's latency, every picture it gives is the first one.
  int64_t sent_at = 0;
  ASSERT_TRUE(kvtest::pump_ui_until([&] {
    if (!w.first_frames.empty()) return true;
    if (now_ms() - sent_at >= 50) {
      sent_at = now_ms();
      w.host.send(kvtest::video_packet(1, kWidth, kHeight, units[0]));
    }
    return false;
  }));
  EXPECT_EQ(w.first_frames[0], std::make_pair(kWidth, kHeight));

  std::vector<FrameShot> shots;
  w.connections.push_back(w.engine.snapshot.connect([&](const FrameShot& s) { shots.push_back(s); }));
  w.engine.request_snapshot(0);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !shots.empty(); }));
  ASSERT_EQ(shots[0].width, kWidth);
  ASSERT_EQ(shots[0].height, kHeight);
  const std::vector<uint8_t>& px = *shots[0].pixels;
  ASSERT_EQ(px.size(), size_t{kWidth} * kHeight * 4);
  const uint8_t* luma = yuv.data();
  const uint8_t* cb = luma + size_t{kWidth} * kHeight;
  const uint8_t* cr = cb + size_t{kWidth / 2} * (kHeight / 2);
  int worst = 0;
  int64_t total = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const size_t c = static_cast<size_t>(y / 2) * (kWidth / 2) + x / 2;
      const auto want = bt709_full(luma[static_cast<size_t>(y) * kWidth + x], cb[c], cr[c]);
      for (int k = 0; k < 3; ++k) {
        const int d = std::abs(px[(static_cast<size_t>(y) * kWidth + x) * 4 + k] - want[k]);
        worst = std::max(worst, d);
        total += d;
      }
    }
  }
  const double mean = static_cast<double>(total) / (kWidth * kHeight * 3);
  EXPECT_LE(mean, 1.0) << "worst " << worst;
  EXPECT_LE(worst, 4);
}

TEST(SessionVideo, NinePicturesInOneTurnAreDroppedForAKeyFrame) {
  Watching w;
  ASSERT_TRUE(w.ok);
  kvtest::JumpClock clock;
  std::vector<SessionHud> records;
  w.connections.push_back(w.engine.hud.connect([&](const SessionHud& r) { records.push_back(r); }));
  w.send_next();
  ASSERT_TRUE(w.wait_first_frame());
  kvtest::LogCapture capture;
  const size_t refreshes = w.host.control_values(kRefresh).size();
  clock.advance(600);  // past the last refresh's spacing

  w.engine.hold_turns_for_tests(true);
  // One at a time: the host's send queue keeps only the newest pictures of a burst.
  for (int i = 0; i < 9; ++i) {
    w.send_next();
    ASSERT_TRUE(kvtest::wait_until([&] { return w.host.link().queued_video() == 0; }));
  }
  ASSERT_TRUE(kvtest::wait_until([&] { return w.engine.held_videos_for_tests() >= 9; }));
  records.clear();
  w.engine.hold_turns_for_tests(false);
  clock.advance(1000);  // the next turn closes the figures' period
  ASSERT_TRUE(kvtest::pump_ui_until([&] {
    return std::any_of(records.begin(), records.end(), [](const SessionHud& r) { return r.dropped >= 9; });
  }));

  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const SessionHud& r) { return r.dropped >= 9; }));
  EXPECT_EQ(capture.count("video: reference chain broken (backlog), holding last frame until key frame"), 1u);
  EXPECT_EQ(capture.count("decode failed"), 0u);
  ASSERT_TRUE(w.host.wait_control(kRefresh, refreshes + 1));
  EXPECT_EQ(w.host.control_values(kRefresh).size(), refreshes + 1);

  // No key frame comes: after 1500 ms the wait gives up and decoding resumes.
  clock.advance(1600);
  records.clear();
  w.send_next();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return capture.count("resuming decode anyway") == 1; }));
  // Later pictures decode and show again.
  records.clear();
  int64_t sent_at = now_ms();
  ASSERT_TRUE(kvtest::pump_ui_until([&] {
    if (std::any_of(records.begin(), records.end(), [](const SessionHud& r) { return r.fps > 0; })) return true;
    if (now_ms() - sent_at >= 100) {
      sent_at = now_ms();
      w.send_next();
    }
    return false;
  }));
  EXPECT_EQ(capture.count("video: no key frame within "), 1u);
}

TEST(SessionVideo, ThePictureAfterAReconnectIsBackWithoutANewFirstFrame) {
  Watching w;
  ASSERT_TRUE(w.ok);
  w.send_next();
  ASSERT_TRUE(w.wait_first_frame());
  w.host.close();
  w.host.serve();
  ASSERT_TRUE(w.host.wait_connected());
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.log.states.back() == SessionEngine::Connected; }));
  w.host.admit();
  w.next = 0;  // a key frame again
  w.send_next();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.log.saw_status(L"画面已恢复"); }));
  EXPECT_EQ(w.first_frames.size(), 1u);
  EXPECT_TRUE(w.log.saw_status(L"正在重连（第 1 次）…"));
}

TEST(SessionVideo, RemovingAnExtraViewReturnsOnceItsPresenterIsGone) {
  Watching w;
  ASSERT_TRUE(w.ok);
  w.send_next();
  ASSERT_TRUE(w.wait_first_frame());
  auto extra = std::make_unique<kvtest::SessionWindow>(500, 100, 160, 120);
  w.engine.set_extra_views({bottom_right_quarter(extra->hwnd())});
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.engine.attached_views_for_tests() == 1; }));
  ASSERT_TRUE(extra_view_shows_fifth_bar(w));

  w.engine.set_extra_views({});
  EXPECT_EQ(w.engine.attached_views_for_tests(), 0u);
  extra.reset();
}

// Once Direct3D was slow in the process, an extra view added later gets no
// swap chain: its surface is given up at once and GDI draws into the view
// (under Wine a surface that ever carried a swap chain would stay on the
// screen over GDI's pictures).
TEST(SessionVideo, AnExtraViewAfterSlowPresentsIsDrawnByGdiInTheView) {
  struct SlowPresents {
    SlowPresents() { note_slow_presents_for_tests(); }
    ~SlowPresents() { forget_slow_presents_for_tests(); }
  } slow;
  Watching w;
  ASSERT_TRUE(w.ok);
  w.send_next();
  ASSERT_TRUE(w.wait_first_frame());
  auto extra = std::make_unique<kvtest::SessionWindow>(500, 100, 160, 120);
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;  // closing destroys it
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kPresentSurfaceClass;
  RegisterClassW(&wc);
  const HWND surface = CreateWindowExW(0, kPresentSurfaceClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, 160, 120,
                                       extra->hwnd(), nullptr, wc.hInstance, nullptr);
  ASSERT_TRUE(surface);
  SetPropW(surface, kPresentSurfaceProp, reinterpret_cast<HANDLE>(1));
  w.engine.set_extra_views({bottom_right_quarter(extra->hwnd())});
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.engine.attached_views_for_tests() == 1; }));
  ASSERT_TRUE(extra_view_shows_fifth_bar(w, [&] { return !IsWindow(surface); }));
  w.engine.set_extra_views({});
  extra.reset();
}

TEST(SessionVideo, TwoPeriodsBehindAskForNineTenthsOfWhatWasShown) {
  Watching w;
  ASSERT_TRUE(w.ok);
  kvtest::JumpClock clock;
  std::vector<SessionHud> records;
  std::vector<std::wstring> chats;
  w.connections.push_back(w.engine.hud.connect([&](const SessionHud& r) { records.push_back(r); }));
  w.connections.push_back(w.engine.chat_received.connect([&](const std::wstring& t) { chats.push_back(t); }));
  w.send_next();
  ASSERT_TRUE(w.wait_first_frame());
  // From here a period ends only when the test moves the clock. A message
  // handled after the stop marks the last turn that may have read the
  // running clock.
  clock.stop_time();
  w.host.send(make_chat("mark"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !chats.empty(); }));
  ASSERT_TRUE(kvtest::drain_ui());
  kvtest::LogCapture capture;
  auto close_period = [&] {
    const size_t before = records.size();
    clock.advance(kHudPeriodMs);
    return kvtest::pump_ui_until([&] { return records.size() > before; });
  };
  ASSERT_TRUE(close_period());

  const uint32_t cap = static_cast<uint32_t>(ControlKind::FpsCap);
  for (int period = 0; period < 2; ++period) {
    // Forty pictures shown, each in a turn of its own, from a key frame on.
    w.next = 0;
    for (int i = 0; i < 40; ++i) {
      const uint64_t shown = w.engine.frames_presented_for_tests();
      w.send_next();
      ASSERT_TRUE(kvtest::wait_until([&] { return w.engine.frames_presented_for_tests() > shown; })) << i;
    }
    // Ten more in one turn: all of them dropped for a key frame.
    w.engine.hold_turns_for_tests(true);
    for (int i = 0; i < 10; ++i) {
      w.send_next();
      ASSERT_TRUE(kvtest::wait_until([&] { return w.host.link().queued_video() == 0; }));
    }
    ASSERT_TRUE(kvtest::wait_until([&] { return w.engine.held_videos_for_tests() >= 10; }));
    w.engine.hold_turns_for_tests(false);
    ASSERT_TRUE(kvtest::wait_until([&] { return w.engine.held_messages_for_tests() == 0; }));
    ASSERT_TRUE(close_period());
    EXPECT_EQ(records.back().fps, 40) << "period " << period;
    EXPECT_EQ(records.back().dropped, 10) << "period " << period;
    if (period == 0) {
      EXPECT_TRUE(w.host.control_values(cap).empty());
    }
  }
  ASSERT_TRUE(w.host.wait_control(cap));
  EXPECT_EQ(w.host.control_values(cap), std::vector<uint32_t>{36});
  EXPECT_EQ(capture.count("video: decoding falls behind (40 fps shown, 10 dropped), asking for 36 fps"), 1u);
}

TEST(SessionVideo, OutOfSightAsksForTenPicturesASecond) {
  Watching w;
  ASSERT_TRUE(w.ok);
  w.send_next();
  ASSERT_TRUE(w.wait_first_frame());
  ShowWindow(w.window.hwnd(), SW_MINIMIZE);
  const uint32_t cap = static_cast<uint32_t>(ControlKind::FpsCap);
  ASSERT_TRUE(w.host.wait_control(cap));
  EXPECT_EQ(w.host.control_values(cap), std::vector<uint32_t>{10});
  ShowWindow(w.window.hwnd(), SW_RESTORE);
  ASSERT_TRUE(w.host.wait_control(cap, 2));
  EXPECT_EQ(w.host.control_values(cap).back(), 0u);
}

TEST(SessionVideo, VsyncCapsTheStreamAtTheScreensRefresh) {
  Watching w;
  ASSERT_TRUE(w.ok);
  w.engine.set_refresh_hz_for_tests(144);
  kvtest::LogCapture capture;
  w.engine.set_render_options(true, false, true, false);
  const uint32_t cap = static_cast<uint32_t>(ControlKind::FpsCap);
  ASSERT_TRUE(w.host.wait_control(cap));
  EXPECT_EQ(w.host.control_values(cap), std::vector<uint32_t>{144});
  EXPECT_EQ(capture.count("video: vsync on a 144 Hz screen, asking for at most 144 fps"), 1u);
}

}  // namespace
