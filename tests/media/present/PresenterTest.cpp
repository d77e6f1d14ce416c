// The presenter on a real swap chain under Xvfb: what reaches the screen is
// read back with GDI from the screen, what the picture holds with snapshot.
#include <gtest/gtest.h>

#include <libyuv/convert_argb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "media/decode/Hevc444Check.h"
#include "media/present/D3D11Presenter.h"
#include "media/present/FitRect.h"
#include "support/FakeDecoderLayer.h"
#include "support/FakeVideoLayer.h"
#include "support/LogCapture.h"
#include "support/MediaTestSupport.h"
#include "media/gpu/TextureDesc.h"

using namespace kelvaron;
using namespace kvtest;

namespace {

// A topmost popup of the given client size, run on a thread of its own, that
// paints nothing itself.
class VideoWindow {
 public:
  VideoWindow(int x, int y, int width, int height) : x_(x), y_(y) {
    std::atomic<bool> started{false};
    thread_ = std::thread([&] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_ERASEBKGND) return 1;
        if (m == WM_PAINT) {
          ValidateRect(h, nullptr);
          return 0;
        }
        return DefWindowProcW(h, m, w, l);
      };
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

bool close_to(const std::array<int, 3>& a, const std::array<uint8_t, 3>& b, int tolerance) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(a[c] - b[c]) > tolerance) return false;
  return true;
}

class PresenterTest : public ::testing::Test {
 protected:
  void attach(int width, int height) {
    window_ = std::make_unique<VideoWindow>(600, 300, width, height);
    if (!window_->hwnd()) GTEST_SKIP() << "no window (needs Xvfb)";
    presenter_ = D3D11Presenter::create();
    ASSERT_TRUE(presenter_->attach(window_->hwnd(), false));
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
  EXPECT_TRUE(window_->wait_for(
      [&](const auto& at) {
        for (int bar = 0; bar < 8; ++bar)
          if (!close_to(at(bar * 40 + 20, 120), kBars[bar], 0)) return false;
        return true;
      },
      [&] { presenter_->render(320, 240); }));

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
