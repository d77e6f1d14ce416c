// The presenter on a real swap chain under Xvfb, and drawing with GDI where
// Direct3D renders in software: what reaches the screen is read back with
// GDI from the screen, what the picture holds with snapshot.
#include <gtest/gtest.h>

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <thread>

#include "core/base/Text.h"
#include "media/decode/Hevc444Check.h"
#include "media/present/D3D11Presenter.h"
#include "media/present/FitRect.h"
#include "media/present/GdiCost.h"
#include "media/present/ScreenSeenCheck.h"
#include "media/present/SlowPresentWatch.h"
#include "media/present/SoftwareAdapter.h"
#include "media/present/SurfaceWindow.h"
#include "support/FakeDecoderLayer.h"
#include "support/FakeVideoLayer.h"
#include "support/LogCapture.h"
#include "support/MediaTestSupport.h"
#include "media/gpu/TextureDesc.h"

using namespace kelvaron;
using namespace kvtest;

namespace {

// The window procedure of windows that paint nothing themselves.
LRESULT CALLBACK paints_nothing(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_ERASEBKGND) return 1;
  if (m == WM_PAINT) {
    ValidateRect(h, nullptr);
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

// A topmost popup of the given client size, run on a thread of its own, that
// paints nothing itself.
class VideoWindow {
 public:
  VideoWindow(int x, int y, int width, int height) : x_(x), y_(y) {
    std::atomic<bool> started{false};
    thread_ = std::thread([&] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = paints_nothing;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"KelvaronTestVideoWindow";
      RegisterClassW(&wc);
      HWND hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"video", WS_POPUP | WS_VISIBLE,
                                  x_, y_, width, height, nullptr, nullptr, wc.hInstance, nullptr);
      hwnd_.store(hwnd);
      started.store(true);
      while (!done_.load()) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      }
      if (hwnd) DestroyWindow(hwnd);
    });
    while (!started.load()) Sleep(1);
  }
  ~VideoWindow() {
    done_.store(true);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_.load(); }

  // Polls the screen until `check` holds for what it reads, redrawing and
  // raising the window between reads (another test's window may cover it).
  bool wait_for(const std::function<bool(const std::function<std::array<int, 3>(int, int)>&)>& check,
                const std::function<void()>& redraw, int timeout_ms = 20000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      HDC screen = GetDC(nullptr);
      auto at = [&](int x, int y) {
        const COLORREF c = GetPixel(screen, x_ + x, y_ + y);
        return std::array<int, 3>{GetRValue(c), GetGValue(c), GetBValue(c)};
      };
      const bool ok = check(at);
      ReleaseDC(nullptr, screen);
      if (ok) return true;
      SetWindowPos(hwnd(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      redraw();
      Sleep(50);
    }
    return false;
  }

 private:
  int x_, y_;
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The presenters' clock: each reading moves it on by the step, so every
// timed present takes one step (0: presents take no time).
std::atomic<int64_t> g_clock_step{0};
std::atomic<int64_t> g_clock_now{0};
int64_t stepping_clock() { return g_clock_now.fetch_add(g_clock_step.load()); }

bool close_to(const std::array<int, 3>& a, const std::array<uint8_t, 3>& b, int tolerance) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(a[c] - b[c]) > tolerance) return false;
  return true;
}

// NV12 of a mid grey left half and a blue right half (BT.709 full range:
// Y 18, Cb 255, Cr 116 is about 0, 0, 254), rows of `stride` bytes.
std::vector<uint8_t> grey_and_blue_nv12(uint32_t w, uint32_t h, uint32_t stride) {
  std::vector<uint8_t> nv12(size_t{stride} * h * 3 / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) nv12[y * stride + x] = x < w / 2 ? 128 : 18;
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w; x += 2) {
      uint8_t* uv = &nv12[size_t{stride} * h + y * stride + x];
      uv[0] = x < w / 2 ? 128 : 255;
      uv[1] = x < w / 2 ? 128 : 116;
    }
  return nv12;
}
const std::array<uint8_t, 3> kGrey = {128, 128, 128}, kBlue = {0, 0, 254};

class PresenterTest : public ::testing::Test {
 protected:
  // Presents take no time unless the test says so: a loaded machine must
  // not hand a Direct3D test to GDI.
  void attach(int width, int height, bool software = false) {
    g_clock_step = 0;
    forget_slow_presents_for_tests();
    window_ = std::make_unique<VideoWindow>(600, 300, width, height);
    if (!window_->hwnd()) GTEST_SKIP() << "no window (needs Xvfb)";
    presenter_ = D3D11Presenter::create();
    presenter_->set_clock(stepping_clock);
    ASSERT_TRUE(presenter_->attach(window_->hwnd(), software));
  }
  // The window shows the eight bars of a picture drawn 1:1.
  bool shows_bars(int width, int height) {
    return window_->wait_for(
        [&](const auto& at) {
          for (int bar = 0; bar < 8; ++bar)
            if (!close_to(at(bar * width / 8 + width / 16, height / 2), kBars[bar], 0)) return false;
          return true;
        },
        [&] { presenter_->render(static_cast<uint32_t>(width), static_cast<uint32_t>(height)); });
  }
  std::unique_ptr<VideoWindow> window_;
  std::unique_ptr<D3D11Presenter> presenter_;
};

}  // namespace

TEST(FitRect, FitsCentresZoomsAndPans) {
  struct Case {
    float vw, vh, pw, ph, zoom, px, py;
    FitRectF want;
  } cases[] = {
      {160, 90, 4, 3, 0, 0, 0, {20, 0, 120, 90}},
      {100, 100, 200, 100, 0, 0, 0, {0, 25, 100, 50}},
      {100, 100, 50, 50, 1, 30, 30, {25, 25, 50, 50}},       // smaller than the view: centred, pan ignored
      {100, 100, 200, 200, 1, 10, -500, {-40, -100, 200, 200}},  // pan limited so the picture covers the view
      {0, 100, 10, 10, 0, 0, 0, {0, 0, 0, 0}},
      {100, 100, 10, -1, 0, 0, 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const FitRectF r = fit_rect(c.vw, c.vh, c.pw, c.ph, c.zoom, c.px, c.py);
    EXPECT_FLOAT_EQ(r.x, c.want.x);
    EXPECT_FLOAT_EQ(r.y, c.want.y);
    EXPECT_FLOAT_EQ(r.width, c.want.width);
    EXPECT_FLOAT_EQ(r.height, c.want.height);
  }
}

TEST_F(PresenterTest, ShowsBgraPicturesAndSnapshotsThem) {
  LogCapture log;
  attach(320, 240);
  EXPECT_EQ(log.count("D3D11 presenter attached 320x240 shaded=1 device=gpu vsync=0"), 1u);
  EXPECT_FALSE(presenter_->ready());
  const std::vector<uint8_t> bars = colour_bars(320, 240);
  ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, bars.data()));
  EXPECT_TRUE(presenter_->ready());
  std::vector<uint8_t> shot;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(presenter_->snapshot(&shot, &w, &h));
  ASSERT_EQ(w, 320u);
  ASSERT_EQ(h, 240u);
  EXPECT_EQ(shot, bars) << "the picture's own pixels, alpha 255";
  EXPECT_TRUE(shows_bars(320, 240));

  // Parts of a picture where every pixel differs, at the corners and inside.
  std::vector<uint8_t> grid(320 * 240 * 4);
  for (uint32_t y = 0; y < 240; ++y)
    for (uint32_t x = 0; x < 320; ++x) {
      uint8_t* p = &grid[(y * 320 + x) * 4];
      p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = static_cast<uint8_t>(x * 7 + y * 3);
      p[3] = 255;
    }
  ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, grid.data()));
  for (const std::array<uint32_t, 4>& part :
       {std::array<uint32_t, 4>{0, 0, 160, 20}, {30, 100, 60, 8}, {300, 230, 20, 10}, {319, 239, 1, 1}}) {
    const auto [x, y, pw, ph] = part;
    std::vector<uint8_t> region;
    ASSERT_TRUE(presenter_->snapshot_region(x, y, pw, ph, &region));
    std::vector<uint8_t> want;
    for (uint32_t row = y; row < y + ph; ++row)
      want.insert(want.end(), grid.begin() + (row * 320 + x) * 4, grid.begin() + (row * 320 + x + pw) * 4);
    EXPECT_EQ(region, want) << x << "," << y << " " << pw << "x" << ph;
  }
  std::vector<uint8_t> region;
  EXPECT_FALSE(presenter_->snapshot_region(300, 0, 21, 1, &region)) << "past the right edge";
  EXPECT_FALSE(presenter_->snapshot_region(0, 240, 1, 1, &region)) << "below the picture";
  EXPECT_FALSE(presenter_->snapshot_region(0, 0, 0, 1, &region)) << "empty";

  presenter_->clear();
  EXPECT_FALSE(presenter_->ready());
  EXPECT_FALSE(presenter_->snapshot(&shot, &w, &h));
}

TEST_F(PresenterTest, NarrowPictureIsPillarBoxed) {
  attach(320, 180);
  std::vector<uint8_t> picture(4 * 3 * 4);
  for (size_t i = 0; i < picture.size(); i += 4) picture[i] = 40, picture[i + 1] = 40, picture[i + 2] = 200;
  ASSERT_TRUE(presenter_->present_bgra(4, 3, 16, picture.data()));
  const std::array<uint8_t, 3> red = {200, 40, 40}, black = {0, 0, 0};
  EXPECT_TRUE(window_->wait_for(
      [&](const auto& at) {
        return close_to(at(20, 90), black, 0) && close_to(at(300, 90), black, 0) && close_to(at(160, 90), red, 2) &&
               close_to(at(45, 10), red, 2) && close_to(at(275, 170), red, 2);
      },
      [&] { presenter_->render(4, 3); }));
}

TEST_F(PresenterTest, ResizeKeepsTheChainForNoChange) {
  LogCapture log;
  attach(320, 240);
  EXPECT_TRUE(presenter_->resize(320, 240));
  EXPECT_TRUE(presenter_->resize(0, 100));
  EXPECT_TRUE(presenter_->resize(100, 0));
  EXPECT_EQ(presenter_->back_width(), 320u);
  EXPECT_EQ(presenter_->back_height(), 240u);
  const std::vector<uint8_t> bars = colour_bars(64, 48);
  ASSERT_TRUE(presenter_->present_bgra(64, 48, 64 * 4, bars.data()));
  EXPECT_TRUE(presenter_->resize(400, 300));
  EXPECT_EQ(presenter_->back_width(), 400u);
  EXPECT_EQ(log.count("ResizeBuffers"), 0u);
  presenter_->set_vsync(true);
  presenter_->set_vsync(true);
  EXPECT_EQ(log.count("presenter: vsync on"), 1u);
}

// The window grows under a picture Direct3D drew, as a person drags its
// edge: the chain takes the window's new size and the picture fills it, drawn
// by Direct3D still. (The window's thread resizes it while this one
// presents, one after the other: under Wine a present and a resize that run
// at the same moment can wait on each other for good in the X11 driver.)
TEST_F(PresenterTest, Direct3DDrawsOnAcrossAWindowResize) {
  LogCapture log;
  attach(320, 240);
  const std::vector<uint8_t> bars = colour_bars(320, 240);
  // Four presents, fast by the test's clock: the presenter looks only then.
  for (size_t i = 0; i < kSlowPresentWindow; ++i)
    ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, bars.data()));
  ASSERT_TRUE(shows_bars(320, 240));
  // A swap chain on a window of its own reaches the screen: the presenter's
  // look says so and keeps Direct3D.
  ASSERT_TRUE(window_->wait_for([&](const auto&) { return presenter_->check_seen() || log.count("pictures show") > 0; },
                                [&] { presenter_->render(320, 240); }));
  EXPECT_EQ(log.count("presenter: the swap chain's pictures show on the screen"), 1u);
  for (const auto& [w, h] : {std::pair<int, int>{480, 360}, {400, 300}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    ASSERT_TRUE(SetWindowPos(window_->hwnd(), nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
    ASSERT_TRUE(presenter_->resize(static_cast<uint32_t>(w), static_cast<uint32_t>(h)));
    EXPECT_EQ(presenter_->back_width(), static_cast<uint32_t>(w));
    ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, bars.data()));
    // The picture is 4:3 as the window: each bar is 1/8 of the new width.
    EXPECT_TRUE(window_->wait_for(
        [&](const auto& at) {
          for (int bar = 0; bar < 8; ++bar)
            if (!close_to(at(bar * w / 8 + w / 16, h / 2), kBars[bar], 2)) return false;
          return close_to(at(w - 4, h - 4), kBars[7], 2);
        },
        [&] { presenter_->render(320, 240); }));
  }
  EXPECT_FALSE(presenter_->gdi()) << "the window went to GDI";
}

// Wine cannot sample NV12: the bytes go to the video processor, which it
// lacks too, and the caller shows them converted on the CPU instead.
TEST_F(PresenterTest, Nv12BytesFallBackToConvertedBgra) {
  LogCapture log;
  attach(320, 240);
  const uint32_t w = 64, h = 48;
  std::vector<uint8_t> nv12(w * h * 3 / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) nv12[y * w + x] = static_cast<uint8_t>(30 + 3 * x);
  for (uint32_t i = w * h; i < nv12.size(); i += 2) nv12[i] = 90, nv12[i + 1] = 170;
  EXPECT_FALSE(presenter_->present_nv12(nv12.data(), w, w, h));
  EXPECT_EQ(log.count("NV12 texture not shader-bindable, presenting via video processor"), 1u);
  EXPECT_FALSE(presenter_->present_nv12(nv12.data(), w - 2, w, h)) << "a stride below the width";

  std::vector<uint8_t> bgra(w * h * 4);
  libyuv::NV12ToARGBMatrix(nv12.data(), w, nv12.data() + w * h, w, bgra.data(), w * 4, &libyuv::kYuvF709Constants, w,
                           h);
  ASSERT_TRUE(presenter_->present_bgra(w, h, w * 4, bgra.data()));
  std::vector<uint8_t> shot;
  uint32_t sw = 0, sh = 0;
  ASSERT_TRUE(presenter_->snapshot(&shot, &sw, &sh));
  for (size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 255;
  EXPECT_EQ(shot, bgra);
}

// The 4:4:4 path on an R8G8B8A8 stand-in of the decoder's AYUV texture.
TEST_F(PresenterTest, AyuvTexturesAreConvertedInTheShader) {
  attach(320, 240);
  FakeDecoderLayer layer;
  presenter_->set_video_layer(&layer);
  const uint32_t w = 64, h = 32;
  D3D11_TEXTURE2D_DESC desc = kelvaron::texture_desc(w, h, DXGI_FORMAT_AYUV, D3D11_BIND_DECODER);
  desc.ArraySize = 2;
  ComPtr<ID3D11Texture2D> texture;
  ASSERT_TRUE(SUCCEEDED(layer.create_texture(presenter_->device(), desc, texture.put())));
  std::vector<uint8_t> ayuv(w * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* t = ayuv.data() + (y * w + x) * 4;
      t[0] = static_cast<uint8_t>(100 + x);  // V
      t[1] = static_cast<uint8_t>(200 - 2 * y);  // U
      t[2] = static_cast<uint8_t>(60 + 2 * x);  // Y
      t[3] = 255;
    }
  ComPtr<ID3D11DeviceContext> context;
  presenter_->device()->GetImmediateContext(context.put());
  context->UpdateSubresource(texture.get(), D3D11CalcSubresource(0, 1, 1), nullptr, ayuv.data(), w * 4, 0);
  LogCapture log;
  ASSERT_TRUE(presenter_->present_texture(texture.get(), 1, w, h));
  EXPECT_TRUE(presenter_->ayuv_mode());
  std::vector<uint8_t> shot;
  uint32_t sw = 0, sh = 0;
  ASSERT_TRUE(presenter_->snapshot(&shot, &sw, &sh));
  int worst = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t rgb[3];
      ayuv_to_rgb(ayuv.data(), w * 4, x, y, rgb);
      const uint8_t* p = shot.data() + (y * w + x) * 4;
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(p[2 - c] - rgb[c]));
    }
  EXPECT_LE(worst, 2);
}

// Decoder slices that cannot be sampled go through the video processor,
// with BT.709 full-range input.
TEST_F(PresenterTest, UnbindableSlicesGoThroughTheVideoProcessor) {
  attach(320, 240);
  FakeVideoLayer layer;
  presenter_->set_video_layer(&layer);
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = 128;
  desc.Height = 64;
  desc.MipLevels = 1;
  desc.ArraySize = 4;
  desc.Format = DXGI_FORMAT_NV12;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_DECODER;
  ComPtr<ID3D11Texture2D> slices;
  ASSERT_TRUE(SUCCEEDED(presenter_->device()->CreateTexture2D(&desc, nullptr, slices.put())));
  EXPECT_TRUE(presenter_->present_texture(slices.get(), 3, 120, 60));
  EXPECT_TRUE(presenter_->present_texture(slices.get(), 2, 120, 60));
  EXPECT_EQ(layer.record->processors, 1) << "one processor for one size";
  ASSERT_EQ(layer.record->blt_outputs.size(), 2u);
  EXPECT_EQ(layer.record->source_rect.right, 120);
  EXPECT_EQ(layer.record->source_rect.bottom, 60);
  ASSERT_FALSE(layer.record->calls.empty());
  EXPECT_EQ(layer.record->calls[0], "stream colour matrix 1 rgb range 0 nominal 2");
  EXPECT_EQ(presenter_->picture_width(), 120u);
}

TEST_F(PresenterTest, CursorIsDrawnOverTheWholePictureOnly) {
  attach(320, 240);
  const std::vector<uint8_t> bars = colour_bars(320, 240);
  std::vector<uint8_t> cursor(8 * 8 * 4);
  for (size_t i = 0; i < cursor.size(); i += 4) cursor[i] = 0, cursor[i + 1] = 255, cursor[i + 2] = 0, cursor[i + 3] = 255;
  presenter_->set_cursor_image(cursor.data(), 8, 8, 2, 2);
  presenter_->set_cursor_position(100, 100);
  presenter_->set_draw_cursor(true);
  ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, bars.data()));
  const std::array<uint8_t, 3> green = {0, 255, 0};
  EXPECT_TRUE(window_->wait_for([&](const auto& at) { return close_to(at(101, 101), green, 0) && close_to(at(97, 97), kBars[2], 0); },
                                [&] { presenter_->render(320, 240); }));
  presenter_->set_crop(0, 0, 0.5f, 0.5f);
  EXPECT_TRUE(window_->wait_for([&](const auto& at) { return !close_to(at(101, 101), green, 0); },
                                [&] { presenter_->render(320, 240); }));
}

// GDI takes over once most of the last presents were slow: not before the
// window is full, not for one spike, not for half.
TEST(SlowPresentWatch, TakesOverOnlyWhenMostOfTheWindowIsSlow) {
  struct Case {
    const char* name;
    std::vector<int64_t> ms;
    int64_t limit;
    int first_slow;  // index of the present that hands over, -1 none
  } cases[] = {
      {"three slow fill no window", {90, 90, 90}, 25, -1},
      {"four slow", {90, 90, 90, 90}, 25, 3},
      {"one spike", {300, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 25, -1},
      {"half slow", {90, 5, 90, 5, 90, 5, 90, 5, 90, 5, 90, 5}, 25, -1},
      {"three of four", {5, 90, 5, 90, 90}, 25, 4},
      {"slow after a fast start", {5, 5, 5, 5, 5, 5, 5, 5, 90, 90, 90, 90, 90}, 25, 10},
      {"at the limit", {25, 25, 25, 25, 25, 25, 25, 25, 25}, 25, -1},
      {"vsync waits allowed", {50, 50, 50, 50, 50, 50, 50, 50}, kSlowPresentMs + kVsyncWaitAllowanceMs, -1},
      // Against what GDI takes for the same picture: a CPU rasteriser's
      // 720p presents, under the fixed limit, and a graphics card's.
      {"14 ms where GDI takes 1", {60, 14, 14, 14, 14}, slow_present_limit(1, false), 3},
      {"a card's 3 ms where GDI takes 1", {3, 4, 3, 9, 3, 3, 3, 3}, slow_present_limit(1, false), -1},
      {"14 ms with vsync waits", {14, 40, 14, 40, 14, 40}, slow_present_limit(1, true), -1},
  };
  for (const Case& c : cases) {
    SlowPresentWatch watch;
    int first = -1;
    for (size_t i = 0; i < c.ms.size() && first < 0; ++i)
      if (watch.note(c.ms[i], c.limit)) first = static_cast<int>(i);
    EXPECT_EQ(first, c.first_slow) << c.name;
  }
  SlowPresentWatch watch;
  for (int i = 0; i < 8; ++i) watch.note(10 * (i + 1), 25);
  EXPECT_EQ(watch.median(), 60) << "the lower middle of the last four: 50 60 70 80";
  watch.reset();
  EXPECT_EQ(watch.median(), 0) << "an empty window";
}

// The limit: Direct3D may cost a little more than GDI would, never more
// than the fixed limit, and the fixed limit alone while GDI's time is not
// known.
TEST(SlowPresentWatch, LimitFollowsWhatGdiTakes) {
  struct Case {
    int64_t gdi_ms;
    bool vsync;
    int64_t limit;
  } cases[] = {
      {-1, false, kSlowPresentMs},
      {-1, true, kSlowPresentMs + kVsyncWaitAllowanceMs},
      {0, false, kSlowPresentExcessMs},
      {1, false, 1 + kSlowPresentExcessMs},
      {1, true, 1 + kSlowPresentExcessMs + kVsyncWaitAllowanceMs},
      {kSlowPresentMs, false, kSlowPresentMs},
      {100, false, kSlowPresentMs},
  };
  for (const Case& c : cases)
    EXPECT_EQ(slow_present_limit(c.gdi_ms, c.vsync), c.limit) << "GDI " << c.gdi_ms << " vsync " << c.vsync;
  EXPECT_LT(slow_present_limit(0, false), 14) << "llvmpipe's 720p presents are slow";
}

// Which adapters draw on the CPU: Windows' own flag and basic render
// driver, and the rasterisers that pass for a card by anything but their
// name. Wine's adapter for llvmpipe (a made-up card) is not known here.
TEST(SoftwareAdapter, KnowsCpuRasterisersByFlagIdOrName) {
  struct Case {
    const wchar_t* name;
    UINT vendor;
    UINT device;
    UINT flags;
    bool cpu;
  } cases[] = {
      {L"Microsoft Basic Render Driver", 0x1414, 0x8c, DXGI_ADAPTER_FLAG_SOFTWARE, true},
      {L"Microsoft Basic Render Driver", 0x1414, 0x8c, 0, true},
      {L"Some adapter", 0x1234, 0x5678, DXGI_ADAPTER_FLAG_SOFTWARE, true},
      {L"llvmpipe (LLVM 15.0.6, 256 bits)", 0x10005, 0, 0, true},
      {L"LLVMPIPE (LLVM 12.0.0, 128 bits)", 0x10de, 0x1234, 0, true},
      {L"lavapipe", 0x10005, 0, 0, true},
      {L"Gallium 0.4 on softpipe", 0, 0, 0, true},
      {L"Google SwiftShader", 0x1ae0, 0xc0de, 0, true},
      {L"NVIDIA GeForce GTX 470", 0x10de, 0x06cd, 0, false},  // Wine's adapter, on llvmpipe or a card
      {L"AMD Radeon RX 6600", 0x1002, 0x73ff, 0, false},
      {L"Intel(R) UHD Graphics 630", 0x8086, 0x3e92, 0, false},
      {L"Microsoft Remote Display Adapter", 0x1414, 0x8e, 0, false},
      {L"", 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    DXGI_ADAPTER_DESC1 desc{};
    wcsncpy(desc.Description, c.name, std::size(desc.Description) - 1);
    desc.VendorId = c.vendor;
    desc.DeviceId = c.device;
    desc.Flags = c.flags;
    EXPECT_EQ(renders_on_cpu(desc), c.cpu) << wide_to_utf8(c.name);
  }
  DXGI_ADAPTER_DESC1 desc{};
  wcsncpy(desc.Description, L"NVIDIA GeForce GTX 470", std::size(desc.Description) - 1);
  desc.VendorId = 0x10de;
  desc.DeviceId = 0x06cd;
  EXPECT_EQ(adapter_text(desc), "\"NVIDIA GeForce GTX 470\" 10de:06cd flags 0x0");
}

// The yardstick itself: GDI draws a 720p picture into memory (the time is
// whatever this machine takes); nothing to draw, nothing to tell.
TEST(GdiCost, TimesADrawOfThePictureSize) {
  EXPECT_GE(measure_gdi_draw_ms(1280, 720, now_ms), 0);
  EXPECT_EQ(measure_gdi_draw_ms(0, 720, now_ms), -1);
  EXPECT_EQ(measure_gdi_draw_ms(1280, 720, nullptr), -1);
}

// A software device (forced here; WARP or the basic render driver on
// Windows) never presents through Direct3D: BGRA and NV12 bytes are drawn
// with GDI, snapshots read the picture in memory.
TEST_F(PresenterTest, SoftwareDeviceDrawsWithGdi) {
  LogCapture log;
  attach(320, 240, true);
  EXPECT_EQ(log.count("presenter: drawing with GDI (software Direct3D device)"), 1u);
  ASSERT_TRUE(presenter_->gdi());
  EXPECT_FALSE(presenter_->ready());
  const std::vector<uint8_t> bars = colour_bars(320, 240);
  ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, bars.data()));
  EXPECT_TRUE(presenter_->ready());
  EXPECT_TRUE(shows_bars(320, 240));
  std::vector<uint8_t> shot;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(presenter_->snapshot(&shot, &w, &h));
  EXPECT_EQ(shot, bars);
  std::vector<uint8_t> region;
  ASSERT_TRUE(presenter_->snapshot_region(40, 100, 8, 2, &region));
  EXPECT_TRUE(std::equal(region.begin(), region.begin() + 32, bars.begin() + (100 * 320 + 40) * 4));
  EXPECT_FALSE(presenter_->snapshot_region(315, 0, 6, 1, &region)) << "past the right edge";

  const uint32_t nw = 64, nh = 48, stride = 80;
  const std::vector<uint8_t> nv12 = grey_and_blue_nv12(nw, nh, stride);
  ASSERT_TRUE(presenter_->present_nv12(nv12.data(), stride, nw, nh));
  EXPECT_EQ(presenter_->picture_width(), nw);
  // 64 x 48 fills 320 x 240 exactly five times over.
  EXPECT_TRUE(window_->wait_for([&](const auto& at) { return close_to(at(60, 120), kGrey, 2) && close_to(at(260, 120), kBlue, 3); },
                                [&] { presenter_->render(nw, nh); }));

  presenter_->clear();
  EXPECT_FALSE(presenter_->snapshot(&shot, &w, &h));
  const std::array<uint8_t, 3> black = {0, 0, 0};
  EXPECT_TRUE(window_->wait_for([&](const auto& at) { return close_to(at(60, 120), black, 0); }, [] {}));
}

// GDI places the picture as Direct3D does: pillar-boxed in black, cropped
// and scaled for a view of part of it, the cursor over the whole picture
// only.
TEST_F(PresenterTest, GdiLetterboxesCropsAndDrawsTheCursor) {
  attach(320, 240, true);
  std::vector<uint8_t> red(2 * 3 * 4);
  for (size_t i = 0; i < red.size(); i += 4) red[i] = 40, red[i + 1] = 40, red[i + 2] = 200, red[i + 3] = 255;
  ASSERT_TRUE(presenter_->present_bgra(2, 3, 8, red.data()));
  const std::array<uint8_t, 3> black = {0, 0, 0}, green = {0, 255, 0};
  const std::array<uint8_t, 3> rgb_red = {200, 40, 40};
  // 2:3 in 320 x 240: 160 wide from x 80.
  EXPECT_TRUE(window_->wait_for(
      [&](const auto& at) {
        return close_to(at(20, 120), black, 0) && close_to(at(300, 120), black, 0) &&
               close_to(at(160, 120), rgb_red, 2) && close_to(at(85, 10), rgb_red, 2) &&
               close_to(at(235, 230), rgb_red, 2);
      },
      [&] { presenter_->render(2, 3); }));

  const std::vector<uint8_t> bars = colour_bars(320, 240);
  std::vector<uint8_t> cursor(8 * 8 * 4);
  for (size_t i = 0; i < cursor.size(); i += 4) cursor[i] = 0, cursor[i + 1] = 255, cursor[i + 2] = 0, cursor[i + 3] = 255;
  cursor[3] = 0;  // a transparent corner
  presenter_->set_cursor_image(cursor.data(), 8, 8, 2, 2);
  presenter_->set_cursor_position(100, 100);
  presenter_->set_draw_cursor(true);
  ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, bars.data()));
  EXPECT_TRUE(window_->wait_for(
      [&](const auto& at) {
        return close_to(at(101, 101), green, 0) && close_to(at(97, 97), kBars[2], 0) &&
               close_to(at(98, 98), kBars[2], 0) && close_to(at(105, 105), green, 0);
      },
      [&] { presenter_->render(320, 240); }));

  // The top-left quarter, twice its size: bars 0 to 3 across the window.
  presenter_->set_crop(0, 0, 0.5f, 0.5f);
  EXPECT_TRUE(window_->wait_for(
      [&](const auto& at) {
        for (int bar = 0; bar < 4; ++bar)
          if (!close_to(at(bar * 80 + 40, 60), kBars[bar], 2)) return false;
        return close_to(at(201, 201), kBars[2], 2);
      },
      [&] { presenter_->render(320, 240); }));

  // Zoomed past the window's edges, the whole picture at twice its size and
  // centred: bars 2 to 5 across the window.
  presenter_->set_draw_cursor(false);
  presenter_->set_crop(0, 0, 1, 1);
  presenter_->set_view(2, 0, 0);
  EXPECT_TRUE(window_->wait_for(
      [&](const auto& at) {
        for (int bar = 0; bar < 4; ++bar)
          if (!close_to(at(bar * 80 + 40, 120), kBars[bar + 2], 2)) return false;
        return true;
      },
      [&] { presenter_->render(320, 240); }));
}

// Under Wine the device passes for a graphics card and renders in software:
// once its presents stay slow (here by the test's clock), GDI takes over,
// and the window shows what GDI draws with no swap chain left over it.
TEST_F(PresenterTest, SlowPresentsHandTheWindowToGdi) {
  LogCapture log;
  attach(320, 240);
  presenter_->set_gdi_probe([](uint32_t, uint32_t, int64_t (*)()) -> int64_t { return 2; });
  ASSERT_FALSE(presenter_->gdi()) << "the device passes for a graphics card";
  EXPECT_EQ(log.count("presenter: drawing with Direct3D (graphics card device)"), 1u);
  const std::vector<uint8_t> bars = colour_bars(320, 240);
  g_clock_step = 40;
  presenter_->set_vsync(true);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, bars.data()));
  EXPECT_FALSE(presenter_->gdi()) << "40 ms is a vsync wait";
  presenter_->set_vsync(false);
  ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, bars.data()));
  ASSERT_TRUE(presenter_->gdi());
  EXPECT_EQ(log.count("presenter: drawing with GDI (Direct3D presents took 40 ms, the median of the last 4, where GDI "
                      "takes 2 ms)"),
            1u);
  EXPECT_TRUE(presenter_->ready()) << "the picture that was slow is drawn with GDI";
  std::vector<uint8_t> shot;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(presenter_->snapshot(&shot, &w, &h));
  EXPECT_EQ(shot, bars);
  // A picture unlike the swap chain's last one.
  std::vector<uint8_t> red(16 * 12 * 4);
  for (size_t i = 0; i < red.size(); i += 4) red[i] = 40, red[i + 1] = 40, red[i + 2] = 200, red[i + 3] = 255;
  ASSERT_TRUE(presenter_->present_bgra(16, 12, 16 * 4, red.data()));
  const std::array<uint8_t, 3> rgb_red = {200, 40, 40};
  EXPECT_TRUE(window_->wait_for(
      [&](const auto& at) {
        for (int bar = 0; bar < 8; ++bar)
          if (!close_to(at(bar * 40 + 20, 120), rgb_red, 2)) return false;
        return true;
      },
      [&] { presenter_->render(16, 12); }));
}

// Presents under the fixed limit hand over too when GDI would draw the same
// picture in a fraction of their time (llvmpipe's 14 ms at 720p against
// GDI's 1); a graphics card's few milliseconds never pay for GDI's timing.
namespace {
std::atomic<int> g_gdi_probes{0};
int64_t one_ms_gdi(uint32_t width, uint32_t height, int64_t (*)()) {
  ++g_gdi_probes;
  return width == 320 && height == 240 ? 1 : -1;
}
}  // namespace

TEST_F(PresenterTest, PresentsSlowerThanGdiHandTheWindowToGdi) {
  LogCapture log;
  attach(320, 240);
  g_gdi_probes = 0;
  presenter_->set_gdi_probe(one_ms_gdi);
  const std::vector<uint8_t> bars = colour_bars(320, 240);
  g_clock_step = 3;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, bars.data()));
  EXPECT_FALSE(presenter_->gdi()) << "a card's presents";
  EXPECT_EQ(g_gdi_probes.load(), 0);
  g_clock_step = 14;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, bars.data()));
  EXPECT_FALSE(presenter_->gdi()) << "not before three of the last four are slow";
  ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, bars.data()));
  ASSERT_TRUE(presenter_->gdi());
  EXPECT_EQ(g_gdi_probes.load(), 1) << "timed once for the window's size";
  EXPECT_EQ(log.count("presenter: drawing with GDI (Direct3D presents took 14 ms, the median of the last 4, where GDI "
                      "takes 1 ms)"),
            1u);
  EXPECT_TRUE(shows_bars(320, 240));
  // Later windows of this process start with GDI and get no swap chain.
  VideoWindow later(600, 300, 320, 240);
  auto next = D3D11Presenter::create();
  ASSERT_TRUE(next->attach(later.hwnd(), false));
  EXPECT_TRUE(next->gdi());
  EXPECT_EQ(log.count("D3D11 presenter attached 320x240 without a swap chain"), 1u);
}

// A host sends a still picture once. Until four presents are timed, the
// presenter presents it again itself, at most every kStillRetimeMs: slow
// presents hand the window to GDI with the picture drawn there at once, and
// no look at the screen is taken; fast ones leave it to the look.
TEST_F(PresenterTest, AStillPictureIsPresentedAgainUntilItsPresentsAreTimed) {
  LogCapture log;
  attach(320, 240);
  presenter_->set_gdi_probe([](uint32_t, uint32_t, int64_t (*)()) -> int64_t { return 2; });
  const std::vector<uint8_t> bars = colour_bars(320, 240);
  EXPECT_FALSE(presenter_->check_seen()) << "nothing on show yet";
  // Each reading of the test's clock moves it on by the step: a present takes one step.
  g_clock_step = 1;
  ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, bars.data()));
  int again = 0;
  int64_t last = presenter_->state().last_present_at;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_FALSE(presenter_->check_seen());
    if (presenter_->state().last_present_at != last) {
      ++again;
      EXPECT_GE(presenter_->state().last_present_at - last, kStillRetimeMs);
      last = presenter_->state().last_present_at;
    }
  }
  EXPECT_EQ(again, static_cast<int>(kSlowPresentWindow) - 1) << "until four are timed, then never";
  EXPECT_TRUE(presenter_->state().present_watch.full());
  EXPECT_FALSE(presenter_->gdi());

  // Slow presents of a still picture, on a fresh presenter. The fast ones
  // above may have had their look already.
  const size_t looks = log.count("pictures show on the screen") + log.count("do not reach the screen");
  presenter_.reset();
  attach(320, 240);
  presenter_->set_gdi_probe([](uint32_t, uint32_t, int64_t (*)()) -> int64_t { return 2; });
  g_clock_step = 40;
  ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, bars.data()));
  bool handed = false;
  for (int i = 0; i < 100 && !handed; ++i) handed = presenter_->check_seen();
  ASSERT_TRUE(handed);
  EXPECT_TRUE(presenter_->gdi());
  EXPECT_EQ(log.count("presenter: drawing with GDI (Direct3D presents took 40 ms, the median of the last 4, where GDI "
                      "takes 2 ms)"),
            1u);
  EXPECT_EQ(log.count("pictures show on the screen") + log.count("do not reach the screen"), looks) << "no look";
  EXPECT_FALSE(presenter_->check_seen()) << "GDI has the window";
  g_clock_step = 0;
  EXPECT_TRUE(presenter_->ready()) << "the still picture is drawn with GDI";
  EXPECT_TRUE(shows_bars(320, 240));
  forget_slow_presents_for_tests();
}

TEST(ScreenSeen, MostTellingPointsOfARecentPictureSettleIt) {
  const SeenColour red{200, 30, 30}, grey{120, 120, 120}, page{17, 18, 24}, black{0, 0, 0};
  SeenFrame frames[2];
  frames[0].colours = {grey, grey, grey, grey, grey};
  frames[1].colours = {red, red, grey, grey, grey};
  SeenFrame dark;
  dark.colours = {black, black, black, red, red};
  const std::array<bool, kSeenPoints> all{true, true, true, true, true};
  struct Case {
    const char* what;
    const SeenFrame* frames;
    size_t count;
    std::array<SeenColour, kSeenPoints> screen;
    std::array<bool, kSeenPoints> visible;
    LookSays says;
  } cases[] = {
      {"the newest picture", frames, 2, {red, red, grey, grey, grey}, all, LookSays::Shows},
      {"an older one, within the tolerance", frames, 2, {SeenColour{128, 110, 125}, grey, grey, grey, grey}, all,
       LookSays::Shows},
      {"the page from before", frames, 2, {page, page, page, page, page}, all, LookSays::Differs},
      {"two of five", frames, 2, {red, red, page, page, page}, all, LookSays::Differs},
      {"covered points left out", frames, 2, {red, red, page, page, page}, {true, true, false, false, false},
       LookSays::Shows},
      {"nothing visible", frames, 2, {red, red, grey, grey, grey}, {}, LookSays::Nothing},
      {"no picture noted", frames, 0, {grey, grey, grey, grey, grey}, all, LookSays::Nothing},
      // The window's own black background says nothing where the picture is black.
      {"black points tell nothing", &dark, 1, {black, black, black, page, page}, all, LookSays::Differs},
      {"only black points visible", &dark, 1, {black, black, black, page, page}, {true, true, true, false, false},
       LookSays::Nothing},
      {"the rest shows it", &dark, 1, {page, page, page, red, red}, all, LookSays::Shows},
  };
  for (const Case& c : cases) {
    SeenLook look;
    look.colours = c.screen;
    look.visible = c.visible;
    EXPECT_EQ(look_says(look, c.frames, c.count), c.says) << c.what;
  }
}

// A picture black at every point tells nothing (a window that kept its
// content shows black there too): the check gives up after a while, so that
// no picture goes on paying for its read-back, and Direct3D stays.
TEST_F(PresenterTest, APictureThatNeverTellsEndsTheCheckOnDirect3D) {
  LogCapture log;
  attach(320, 240);
  const std::vector<uint8_t> black = [] {
    std::vector<uint8_t> px(320 * 240 * 4, 0);
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    return px;
  }();
  for (int i = 0; i <= kSeenGiveUpFrames; ++i) {
    ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, black.data()));
    EXPECT_FALSE(presenter_->check_seen());
  }
  EXPECT_TRUE(window_->wait_for([&](const auto&) { return presenter_->check_seen() || log.count("never told") > 0; },
                                [&] { presenter_->render(320, 240); }));
  EXPECT_EQ(log.count("presenter: the screen never told whether the swap chain's pictures show; Direct3D stays"), 1u);
  EXPECT_EQ(log.count("pictures show on the screen"), 0u);
  EXPECT_FALSE(presenter_->gdi());
}

// Under Wine on X a swap chain on a child window presents without error and
// never shows: the window keeps showing what it showed before. The presenter
// finds it out on the screen, draws the picture it had with GDI into the
// surface's parent, and later presenters of the process start with GDI.
TEST_F(PresenterTest, ASwapChainWhosePicturesNeverShowHandsTheWindowToGdi) {
  LogCapture log;
  forget_slow_presents_for_tests();
  window_ = std::make_unique<VideoWindow>(600, 300, 320, 240);
  if (!window_->hwnd()) GTEST_SKIP() << "no window (needs Xvfb)";
  // The presenter closes its surface (WM_CLOSE, which destroys it) once GDI takes over.
  WNDCLASSW wc{};
  wc.lpfnWndProc = paints_nothing;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kPresentSurfaceClass;
  RegisterClassW(&wc);
  HWND surface = CreateWindowExW(0, kPresentSurfaceClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 320, 240,
                                 window_->hwnd(), nullptr, wc.hInstance, nullptr);
  ASSERT_TRUE(surface);
  SetPropW(surface, kPresentSurfaceProp, reinterpret_cast<HANDLE>(1));
  presenter_ = D3D11Presenter::create();
  ASSERT_TRUE(presenter_->attach(surface, false));
  ASSERT_FALSE(presenter_->gdi());
  const std::vector<uint8_t> bars = colour_bars(320, 240);
  ASSERT_TRUE(presenter_->present_bgra(320, 240, 320 * 4, bars.data()));
  // Nothing new is presented: a still picture, as a host sends one.
  bool handed = false;
  EXPECT_TRUE(window_->wait_for(
      [&](const auto& at) {
        for (int bar = 0; bar < 8; ++bar)
          if (!close_to(at(bar * 40 + 20, 120), kBars[bar], 0)) return false;
        return true;
      },
      [&] {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        handed = presenter_->check_seen() || handed;
        // The parent asks for its picture again once the surface is gone,
        // as the session's view does.
        if (handed) presenter_->render(320, 240);
      }));
  EXPECT_TRUE(handed);
  EXPECT_TRUE(presenter_->gdi());
  EXPECT_EQ(log.count("presenter: drawing with GDI (the swap chain's pictures do not reach the screen)"), 1u);
  EXPECT_FALSE(IsWindow(surface)) << "the surface went, GDI draws into its parent";
  // Later windows of this process start with GDI and get no swap chain.
  VideoWindow later(600, 300, 320, 240);
  auto next = D3D11Presenter::create();
  ASSERT_TRUE(next->attach(later.hwnd(), false));
  EXPECT_TRUE(next->gdi());
  EXPECT_EQ(log.count("presenter: drawing with GDI (swap chains' pictures did not reach the screen in this process "
                      "before)"),
            1u);
  presenter_.reset();
  forget_slow_presents_for_tests();
}
