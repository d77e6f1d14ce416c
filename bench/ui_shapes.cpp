// One full 1920 x 1080 paint pass through Surface and Painter (clips, snapped
// rectangles, lines, gradients, twelve cached shadows, the off-screen blit)
// against a bare Direct2D loop drawing the same shapes on an HWND target, in
// the same run. Prints the frame time of each (median of the runs) and the
// ratio toolkit / bare.
//
//   bench_ui_shapes.exe [frames, default 60]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ui/draw/Painter.h"
#include "ui/draw/Surface.h"
#include "ui/draw/TextStyles.h"

namespace {

// Runs two timed loops one after the other on one popup window: first Painter calls between
// Surface::BeginDraw and EndDraw, then raw calls on the surface's own window target. Both take
// their geometry from card(), so a change there moves both sides alike, whereas a shape or colour
// changed in one loop has to be changed by hand in the other. The bare loop borrows the surface's
// target and stroke style, so it must finish before surface.Discard(). median() reduces each
// series of frame times to one figure.
constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kCardsX = 12;
constexpr int kCardsY = 8;

// WS_POPUP gives a window without a frame, so its client area is the full kW x kH. On failure the
// handle is null, which main tests before it goes on.
HWND make_window() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KvBenchShapes";
  RegisterClassW(&wc);
  return CreateWindowExW(0, wc.lpszClassName, L"bench", WS_POPUP | WS_VISIBLE, 0, 0, kW, kH, nullptr, nullptr,
                         wc.hInstance, nullptr);
}

// Cells are 160 x 135 and cards fill them row by row. Card 13 is column 1, row 1: left 170.3, top
// 145.6, right 309.6, bottom 260.4. The fractional offsets keep edges off whole coordinates, so
// that snapping has something to do.
ui::Rect card(int i) {
  const float w = static_cast<float>(kW) / kCardsX;
  const float h = static_cast<float>(kH) / kCardsY;
  const float x = (i % kCardsX) * w + 10.3f;
  const float y = (i / kCardsX) * h + 10.6f;
  return {x, y, x + w - 20.7f, y + h - 20.2f};
}

// Sorts its own copy, so the caller's frame order survives. For an even count it takes the upper
// of the two middle values: of 60 frames, index 30. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which the floor turns into 5 frames; it also keeps
  // median() from getting an empty vector.
  const int frames = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HWND hwnd = make_window();
  ui::Surface surface;
  // The order matters: a null window ends the test before EnsureTarget could receive it, and Init
  // runs before EnsureTarget.
  if (!hwnd || !surface.Init() || !surface.EnsureTarget(hwnd)) {
    std::printf("ui_shapes: no window target (is there a display?)\n");
    return 1;
  }
  const ui::Color grad[3] = {ui::Rgb(0x7C6CFF), ui::Rgb(0x4F8CFF), ui::Rgb(0x34D399)};
  const int cards = kCardsX * kCardsY;

  std::vector<double> toolkit;
  for (int f = 0; f < frames; ++f) {
    const auto t0 = std::chrono::steady_clock::now();
    bool recreated = false;
    surface.BeginDraw(&recreated);
    {
      // The inner block ends the Painter's life before EndDraw. Its second argument is null
      // because this pass draws no text; ui_text.cpp passes its TextStyles there.
      ui::Painter p(surface, nullptr, surface.scale);
      p.PushClip({0, 0, kW, kH});
      p.FillRect({0, 0, kW, kH}, ui::Rgb(0x0F1117));
      for (int i = 0; i < cards; ++i) {
        const ui::Rect r = card(i);
        // Twelve distinct shadow sizes, all cached after the first frame.
        surface.DrawShadow({r.left, r.top, r.left + 100 + (i % 12), r.top + 60}, 10, 12, 4, ui::Rgb(0, 0.4f), 1);
        // From here on, coordinates count from the card's corner. The shadow comes earlier, in
        // window coordinates, because the card's clip would cut off what spreads past the card's
        // edge.
        p.PushTranslate(r.left, r.top);
        p.PushClip({0, 0, r.Width(), r.Height()});
        p.FillRoundRect({0, 0, r.Width(), r.Height()}, 10, ui::Rgb(0x161923));
        p.StrokeRoundRect({0, 0, r.Width(), r.Height()}, 10, ui::Rgb(0x262932), 1);
        p.FillGradient({12, 12, r.Width() - 12, 40}, 6, grad, 3, false);
        p.DrawLine({12, 60}, {r.Width() - 12, 60}, ui::Rgb(0x373942), 1);
        p.DrawLine({12, 70}, {r.Width() - 12, 90}, ui::Rgb(0x8A90A4), 1.5f);
        p.PopClip();
        p.PopTranslate();
      }
      p.PopClip();
    }
    surface.EndDraw();
    // Direct2D may hold back drawing commands until EndDraw, so the clock is read after it.
    toolkit.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }

  // The bare loop: the same shapes straight onto the window target, one brush
  // set per shape, gradient brushes made per shape as the Painter does.
  ID2D1HwndRenderTarget* t = surface.windowTarget.Get();
  ui::ComPtr<ID2D1SolidColorBrush> brush;
  t->CreateSolidColorBrush(D2D1::ColorF(0), brush.GetAddressOf());
  std::vector<ui::ComPtr<ID2D1Bitmap>> shadows;
  for (int i = 0; i < 12; ++i) {
    // The sizes match the destination rectangle used in the loop: a box of (100 + i) x 60 with 12
    // added on each side. For i = 5 that is 129 x 84. The pixels are premultiplied black at alpha
    // 64 of 255, and making them here keeps that cost out of the frame times.
    std::vector<uint32_t> px(static_cast<size_t>(124 + i) * 84, 0x40000000);
    ui::ComPtr<ID2D1Bitmap> b;
    const D2D1_BITMAP_PROPERTIES props =
        D2D1::BitmapProperties(D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED));
    // The pitch is in bytes, four per pixel. CreateBitmap copies the pixels, so px may go at the
    // end of the iteration.
    t->CreateBitmap(D2D1::SizeU(124 + i, 84), px.data(), (124 + i) * 4, &props, b.GetAddressOf());
    shadows.push_back(b);
  }
  std::vector<double> bare;
  for (int f = 0; f < frames; ++f) {
    const auto t0 = std::chrono::steady_clock::now();
    t->BeginDraw();
    t->PushAxisAlignedClip(D2D1::RectF(0, 0, kW, kH), D2D1_ANTIALIAS_MODE_ALIASED);
    brush->SetColor(D2D1::ColorF(0x0F1117));
    t->FillRectangle(D2D1::RectF(0, 0, kW, kH), brush.Get());
    for (int i = 0; i < cards; ++i) {
      const ui::Rect r = card(i);
      const D2D1_RECT_F sd = D2D1::RectF(r.left - 12, r.top - 12, r.left + 112 + (i % 12), r.top + 72);
      t->DrawBitmap(shadows[i % 12].Get(), &sd, 1.0f, D2D1_BITMAP_INTERPOLATION_MODE_LINEAR, nullptr);
      t->SetTransform(D2D1::Matrix3x2F::Translation(r.left, r.top));
      t->PushAxisAlignedClip(D2D1::RectF(0, 0, r.Width(), r.Height()), D2D1_ANTIALIAS_MODE_ALIASED);
      brush->SetColor(D2D1::ColorF(0x161923));
      t->FillRoundedRectangle(D2D1::RoundedRect(D2D1::RectF(0, 0, r.Width(), r.Height()), 10, 10), brush.Get());
      brush->SetColor(D2D1::ColorF(0x262932));
      // A stroke is centred on its outline, so insetting by half the width of 1 keeps it inside
      // the clip. The radius shrinks from 10 to 9.5 so that the stroke's outer edge still has
      // radius 10.
      t->DrawRoundedRectangle(D2D1::RoundedRect(D2D1::RectF(0.5f, 0.5f, r.Width() - 0.5f, r.Height() - 0.5f), 9.5f,
                                                9.5f),
                              brush.Get(), 1);
      D2D1_GRADIENT_STOP stops[3] = {{0, D2D1::ColorF(0x7C6CFF)}, {0.5f, D2D1::ColorF(0x4F8CFF)},
                                     {1, D2D1::ColorF(0x34D399)}};
      ui::ComPtr<ID2D1GradientStopCollection> coll;
      t->CreateGradientStopCollection(stops, 3, D2D1_GAMMA_2_2, D2D1_EXTEND_MODE_CLAMP, coll.GetAddressOf());
      ui::ComPtr<ID2D1LinearGradientBrush> gb;
      t->CreateLinearGradientBrush(
          D2D1::LinearGradientBrushProperties(D2D1::Point2F(12, 12), D2D1::Point2F(r.Width() - 12, 12)), coll.Get(),
          gb.GetAddressOf());
      t->FillRoundedRectangle(D2D1::RoundedRect(D2D1::RectF(12, 12, r.Width() - 12, 40), 6, 6), gb.Get());
      brush->SetColor(D2D1::ColorF(0x373942));
      // Centred on 60.5, a line of width 1 covers 60 to 61 in card coordinates.
      t->DrawLine(D2D1::Point2F(12, 60.5f), D2D1::Point2F(r.Width() - 12, 60.5f), brush.Get(), 1,
                  surface.strokeStyle.Get());
      brush->SetColor(D2D1::ColorF(0x8A90A4));
      t->DrawLine(D2D1::Point2F(12, 70), D2D1::Point2F(r.Width() - 12, 90), brush.Get(), 1.5f,
                  surface.strokeStyle.Get());
      t->PopAxisAlignedClip();
      // Without this reset the next card's shadow, given in window coordinates, would be shifted
      // by this card's offset.
      t->SetTransform(D2D1::Matrix3x2F::Identity());
    }
    t->PopAxisAlignedClip();
    t->EndDraw();
    bare.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const double a = median(toolkit);
  const double b = median(bare);
  std::printf("ui_shapes: toolkit pass %.2f ms, bare Direct2D %.2f ms (median of %d frames), ratio %.2f\n", a, b,
              frames, a / b);
  // The target draws into hwnd, so the surface is discarded while the window still exists. The
  // borrowed pointer t must not be used after this.
  surface.Discard();
  DestroyWindow(hwnd);
  return 0;
}
