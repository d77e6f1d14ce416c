// The Surface's caches, shadows, PNG files and the window target.
#include <cmath>

#include "support/TestSupport.h"
#include "support/UiCanvas.h"

namespace {

using kvtest::argb;
using kvtest::Canvas;
using kvtest::Pixels;
using ui::Color;
using ui::Rgb;

constexpr Color kWhite = Rgb(0xFFFFFF);
constexpr Color kBlack = Rgb(0x000000);

// Searches the entries by key without touching lastUse, so asking does not change which entry is
// dropped next.
bool cached(const ui::Surface& s, uint64_t key) {
  for (const ui::ShadowEntry& e : s.shadowCache) {
    if (e.key == key) return true;
  }
  return false;
}

// Derives the key from the same geometry inputs as the draw. The scale of the surface is one of
// them, so the key fits only the DPI the surface has at the time of the call.
uint64_t key_of(const ui::Surface& s, const ui::Rect& r, float radius, float blur, float dy, const Color& c) {
  return ui::ShadowKey(ui::ShadowGeometryFor(r, radius, blur, dy, c, s.scale));
}

TEST(SurfaceShadow, CacheKeepsTwelveAndRebuildsTheLeastRecentlyUsed) {
  Canvas canvas(400, 100);
  ASSERT_TRUE(canvas.ok());
  ui::Surface& s = canvas.surface;
  const Color shade = kBlack.WithAlpha(0.4f);
  // The widths run from 10 to 22 DIPs for i = 0 to 12, which gives thirteen different shadows, one
  // more than the cache holds.
  auto rect = [](int i) { return ui::Rect{10, 10, 20.0f + i, 40}; };
  ASSERT_TRUE(canvas.Draw([&](ui::Painter&) {
    for (int i = 0; i < 13; ++i) s.DrawShadow(rect(i), 4, 6, 2, shade, 1);
  }));
  EXPECT_EQ(s.shadowCache.size(), 12u);
  EXPECT_FALSE(cached(s, key_of(s, rect(0), 4, 6, 2, shade)));
  EXPECT_TRUE(cached(s, key_of(s, rect(1), 4, 6, 2, shade)));
  // Rectangle 0 was dropped by the thirteenth draw and has to be built again. Rectangle 1 is now
  // the oldest entry, so it makes room.
  ASSERT_TRUE(canvas.Draw([&](ui::Painter&) { s.DrawShadow(rect(0), 4, 6, 2, shade, 1); }));
  EXPECT_EQ(s.shadowCache.size(), 12u);
  EXPECT_TRUE(cached(s, key_of(s, rect(0), 4, 6, 2, shade)));
  EXPECT_FALSE(cached(s, key_of(s, rect(1), 4, 6, 2, shade)));
  // Another colour of the same alpha shares the entry.
  EXPECT_EQ(key_of(s, rect(0), 4, 6, 2, shade), key_of(s, rect(0), 4, 6, 2, Rgb(0x1A2033, 0.4f)));
}

TEST(SurfaceShadow, SameShadowTwiceInAPassIsBuiltOnce) {
  Canvas canvas(100, 100);
  ui::Surface& s = canvas.surface;
  ID2D1Bitmap* first = nullptr;
  ID2D1Bitmap* second = nullptr;
  ASSERT_TRUE(canvas.Draw([&](ui::Painter&) {
    s.DrawShadow({20, 20, 60, 60}, 6, 8, 2, kBlack.WithAlpha(0.4f), 1);
    // The raw pointer owns nothing. It is used only for the comparison below, while the cache
    // entry keeps the bitmap alive.
    first = s.shadowCache.at(0).bitmap.Get();
    // The opacity differs from the first draw, 0.5 against 1. It is applied when the bitmap is
    // drawn and is no part of the key, so both draws share one bitmap.
    s.DrawShadow({20, 20, 60, 60}, 6, 8, 2, kBlack.WithAlpha(0.4f), 0.5f);
    second = s.shadowCache.at(0).bitmap.Get();
  }));
  EXPECT_EQ(s.shadowCache.size(), 1u);
  EXPECT_EQ(first, second);
  // The second draw stamped the entry with 2, so a cache hit renews its age just as building it
  // does.
  EXPECT_EQ(s.shadowCache[0].lastUse, 2u);
}

TEST(SurfaceShadow, TooNarrowOrTransparentShadowsDrawNothing) {
  Canvas canvas(60, 60);
  ui::Surface& s = canvas.surface;
  ASSERT_TRUE(canvas.Draw([&](ui::Painter&) {
    // The width is 0.3 pixels at 96 DPI, which rounds to nothing.
    s.DrawShadow({10, 10, 10.3f, 50}, 0, 4, 0, kBlack, 1);
    s.DrawShadow({10, 10, 50, 50}, 4, 4, 0, kBlack.WithAlpha(0), 1);
    s.DrawShadow({10, 10, 50, 50}, 4, 4, 0, kBlack, 0);
    s.DrawShadow({10, 10, 50, 50}, -4, 4, 0, kBlack, 1);
    s.DrawShadow({50, 10, 10, 50}, 4, 4, 0, kBlack, 1);
    // The width of a billion DIPs must be refused before a bitmap of that size is requested.
    s.DrawShadow({10, 10, 1e9f, 50}, 4, 4, 0, kBlack, 1);
  }));
  EXPECT_TRUE(s.shadowCache.empty());
  for (uint32_t v : canvas.Read().data) ASSERT_EQ(v, argb(kWhite));
  ui::Surface bare;  // no off-screen target yet
  ASSERT_TRUE(bare.Init());
  bare.DrawShadow({10, 10, 50, 50}, 4, 4, 0, kBlack, 1);
  EXPECT_TRUE(bare.shadowCache.empty());
}

TEST(SurfaceShadow, BlurOfOneDipUsesBoxRadiusOne) {
  // With k = 1 the edge of a hard 10 x 10 square spreads over three pixels per
  // pass; with k = 0 it would stay a hard edge.
  const ui::ShadowGeometry g = ui::ShadowGeometryFor({0, 0, 10, 10}, 0, 1, 0, kBlack, 1.0f);
  ASSERT_EQ(g.B, 1);
  const std::vector<uint32_t> px = ui::BuildShadowPixels(g, kBlack);
  const int S = g.S();
  const int row = g.U() / 2;
  // The top byte of a pixel is its alpha. The row passes through the middle of the shadow, so only
  // the left edge affects this value; partial alpha there shows that the blur ran.
  const uint32_t edge = px[static_cast<size_t>(row) * S + 1] >> 24;
  EXPECT_GT(edge, 0u);
  EXPECT_LT(edge, 255u);
  // The centre is too far from the edges for this small blur, so it keeps full alpha.
  EXPECT_EQ(px[static_cast<size_t>(row) * S + S / 2] >> 24, 255u);
}

TEST(SurfaceShadow, SoftShadowLooksTheSameAt96And144Dpi) {
  const ui::Rect card{30, 30, 130, 90};
  auto draw = [&](unsigned dpi) {
    auto canvas = std::make_unique<Canvas>(160, 130, dpi);
    EXPECT_TRUE(canvas->Draw([&](ui::Painter&) { canvas->surface.DrawShadow(card, 10, 16, 4, kBlack.WithAlpha(0.4f), 1); }));
    return canvas;
  };
  auto low = draw(96);
  auto high = draw(144);
  const Pixels a = low->Read();
  const Pixels b = high->Read();
  int compared = 0;
  // The grid has 42 rows of 52 points, 2184 comparisons. The count checked afterwards proves that
  // the loops really ran. The half DIP offsets keep the samples off whole coordinates.
  for (float y = 2; y < 128; y += 3) {
    for (float x = 2; x < 158; x += 3) {
      const uint32_t pa = low->AtDip(a, x + 0.5f, y + 0.5f);
      const uint32_t pb = high->AtDip(b, x + 0.5f, y + 0.5f);
      ASSERT_LE(kvtest::rgb_distance(pa, pb), 8) << x << "," << y;
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000);
  // Two blank canvases would also match each other, so one point in the middle of the card must
  // differ from the background.
  EXPECT_NE(low->AtDip(a, 80, 60), argb(kWhite));  // the shadow is there at all
}

TEST(SurfaceFiles, SavePngWritesTheDrawnPixels) {
  kvtest::TempDir dir;
  Canvas canvas(64, 48, 120);
  ASSERT_TRUE(canvas.Draw([](ui::Painter& p) {
    p.FillRect({4, 4, 30, 20}, Rgb(0x6C5CE7));
    p.FillRoundRect({20, 10, 60, 40}, 8, Rgb(0x34D399, 0.6f));
    p.DrawText(L"远程 Ag", ui::TextStyle::Body, {2, 24, 62, 46}, kBlack);
  }));
  const std::wstring path = dir / L"shot.png";
  ASSERT_TRUE(canvas.surface.SavePng(path));
  const Pixels written = kvtest::decode_png(path);
  const Pixels drawn = canvas.Read();
  // At 120 DPI the scale is 1.25, so 64 x 48 DIPs become 80 x 60 pixels. The file holds device
  // pixels, not DIPs.
  ASSERT_EQ(written.width, 80u);
  ASSERT_EQ(written.height, 60u);
  EXPECT_EQ(written.data, drawn.data);
  EXPECT_FALSE(canvas.surface.SavePng(L""));
  // The folder does not exist, and saving fails instead of creating it.
  EXPECT_FALSE(canvas.surface.SavePng(dir / L"missing\\shot.png"));
  ui::Surface bare;
  ASSERT_TRUE(bare.Init());
  EXPECT_FALSE(bare.SavePng(dir / L"none.png"));
}

TEST(SurfaceFiles, LogoBitmapIsCachedBySize) {
  Canvas canvas(40, 20);
  // Two pixels of 4 bytes each make a row of 8 bytes, the stride passed below.
  const uint32_t red[4] = {0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFFFF0000};
  const uint32_t blue[4] = {0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF};
  ASSERT_TRUE(canvas.Draw([&](ui::Painter&) {
    EXPECT_TRUE(canvas.surface.DrawLogoPixels(red, 2, 2, 8, {0, 0, 20, 20}, 1));
    // Same size: the first pixels stay in use.
    EXPECT_TRUE(canvas.surface.DrawLogoPixels(blue, 2, 2, 8, {20, 0, 40, 20}, 1));
    EXPECT_FALSE(canvas.surface.DrawLogoPixels(nullptr, 2, 2, 8, {0, 0, 1, 1}, 1));
    EXPECT_FALSE(canvas.surface.DrawLogoPixels(red, 0, 2, 8, {0, 0, 1, 1}, 1));
  }));
  EXPECT_EQ(canvas.surface.logoCache.size(), 1u);
  const Pixels px = canvas.Read();
  EXPECT_EQ(px.at(10, 10), 0xFFFF0000u);
  EXPECT_EQ(px.at(30, 10), 0xFFFF0000u);
  ui::Surface bare;  // no off-screen target yet
  ASSERT_TRUE(bare.Init());
  EXPECT_FALSE(bare.DrawLogoPixels(red, 2, 2, 8, {0, 0, 1, 1}, 1));
}

TEST(SurfaceTargets, DpiZeroMeans96AndReleasesDeviceResources) {
  Canvas canvas(20, 20, 144);
  ASSERT_TRUE(canvas.Draw([](ui::Painter&) {}));
  ASSERT_TRUE(canvas.surface.offscreen);
  // The target was made for 144 DPI, so changing the DPI drops it, and the next BeginDraw has to
  // create another.
  canvas.surface.SetDpi(0);
  EXPECT_EQ(canvas.surface.dpi, 96u);
  EXPECT_EQ(canvas.surface.scale, 1.0f);
  EXPECT_FALSE(canvas.surface.offscreen);
  bool recreated = false;
  ASSERT_TRUE(canvas.surface.BeginDraw(&recreated));
  // The flag tells the caller that the target is new. The second pass finds it in place and
  // reports false.
  EXPECT_TRUE(recreated);
  EXPECT_TRUE(SUCCEEDED(canvas.surface.EndDraw()));
  ASSERT_TRUE(canvas.surface.BeginDraw(&recreated));
  EXPECT_FALSE(recreated);
  EXPECT_TRUE(SUCCEEDED(canvas.surface.EndDraw()));
  canvas.surface.Discard();
  // After SetDpi the target was rebuilt on demand, but after Discard BeginDraw fails.
  EXPECT_FALSE(canvas.surface.BeginDraw(&recreated));
}

// The window path: an HWND target on a plain window, read back from the
// screen. The first frames after showing a window may be lost, so it polls.
TEST(SurfaceTargets, WindowTargetReachesTheScreen) {
  kvtest::use_com();
  const wchar_t* kClass = L"KvSurfaceTestWindow";
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  RegisterClassW(&wc);
  // A popup has no frame, so its client area starts at (200, 150) and matches the screen rectangle
  // read below. Topmost keeps ordinary windows from covering it.
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, kClass, L"surface", WS_POPUP | WS_VISIBLE, 200, 150, 120, 80, nullptr,
                              nullptr, wc.hInstance, nullptr);
  ASSERT_TRUE(hwnd);
  ui::Surface s;
  ASSERT_TRUE(s.Init());
  ASSERT_TRUE(s.EnsureTarget(hwnd));
  const uint32_t expected = 0xFF6C5CE7;
  bool seen = false;
  const ULONGLONG deadline = GetTickCount64() + 20000;
  while (!seen && GetTickCount64() < deadline) {
    bool recreated = false;
    ASSERT_TRUE(s.BeginDraw(&recreated));
    {
      // The block ends the life of the painter before EndDraw closes the pass.
      ui::Painter p(s, nullptr, s.scale);
      p.FillRect({0, 0, 120, 80}, kWhite);
      p.FillRect({10, 10, 110, 70}, Rgb(0x6C5CE7));
    }
    ASSERT_TRUE(SUCCEEDED(s.EndDraw()));
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    const Pixels px = kvtest::screen_pixels({200, 150, 320, 230});
    // The alpha read from the screen carries no meaning here, so it is forced to opaque before
    // comparing. One point lies in the filled rectangle and one in the white margin, so a window
    // of a single colour does not pass.
    seen = !px.empty() && (px.at(60, 40) | 0xFF000000) == expected && (px.at(3, 3) | 0xFF000000) == 0xFFFFFFFF;
    if (!seen) Sleep(50);
  }
  EXPECT_TRUE(seen);
  // The surface lets go of its window target before the window is destroyed.
  s.Discard();
  DestroyWindow(hwnd);
}

}  // namespace
