// The point-at overlay on a real layered window: 10,000 moves through
// PointerOverlay::show at one DPI with one label (updates/s), and one
// redraw per label change (ms), each as a ratio to its bare counterpart in
// the same run: a SetWindowPos loop on the same window, and a DC render
// target drawing the same arrow path into a bitmap of the same size.
//
//   bench_pointer_overlay.exe
#include <windows.h>

#include <d2d1.h>
#include <wrl/client.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/host/PointerArrow.h"
#include "app/host/PointerOverlay.h"

using namespace kelvaron;
using Microsoft::WRL::ComPtr;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMoves = 10000;
constexpr int kRedraws = 200;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  PointerOverlay overlay;
  overlay.show(100, 100, L"测试机");
  if (!overlay.window) {
    std::printf("pointer_overlay: no overlay window\n");
    return 1;
  }
  pump();

  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < kMoves; ++i) overlay.show(100 + i % 800, 100 + (i / 800) % 600, L"测试机");
  const double showMs = ms_since(t0);
  pump();

  t0 = Clock::now();
  for (int i = 0; i < kMoves; ++i) {
    SetWindowPos(overlay.window, HWND_TOPMOST, 100 + i % 800, 100 + (i / 800) % 600, 0, 0,
                 SWP_NOACTIVATE | SWP_SHOWWINDOW | SWP_NOOWNERZORDER | SWP_NOSIZE);
  }
  const double bareMoveMs = ms_since(t0);

  t0 = Clock::now();
  for (int i = 0; i < kRedraws; ++i) overlay.show(300, 300, L"测试机 " + std::to_wstring(i % 2));
  const double redrawMs = ms_since(t0) / kRedraws;

  // The bare draw: the same path filled and stroked on a DC target bound to
  // a DIB of the overlay's size.
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = overlay.width;
  bi.bmiHeader.biHeight = -overlay.height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* pixels = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &pixels, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bitmap);
  const D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
      D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE), 96, 96);
  ComPtr<ID2D1DCRenderTarget> target;
  ComPtr<ID2D1SolidColorBrush> brush;
  ComPtr<ID2D1PathGeometry> arrow = makePointerArrowGeometry();
  const RECT whole{0, 0, overlay.width, overlay.height};
  double bareDrawMs = 0;
  if (arrow && SUCCEEDED(sharedD2dFactory()->CreateDCRenderTarget(&props, &target)) &&
      SUCCEEDED(target->BindDC(dc, &whole)) && SUCCEEDED(target->CreateSolidColorBrush(D2D1::ColorF(0.4f, 0.36f, 0.9f), &brush))) {
    t0 = Clock::now();
    for (int i = 0; i < kRedraws; ++i) {
      target->BindDC(dc, &whole);
      target->BeginDraw();
      target->Clear(D2D1::ColorF(1, 0, 1));
      target->FillGeometry(arrow.Get(), brush.Get());
      target->DrawGeometry(arrow.Get(), brush.Get(), 1.6f);
      target->EndDraw();
    }
    bareDrawMs = ms_since(t0) / kRedraws;
  }
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);

  const double updatesPerS = kMoves / (showMs / 1000.0);
  const double barePerS = kMoves / (bareMoveMs / 1000.0);
  std::printf("pointer_overlay: %.0f updates/s through show, %.0f/s bare SetWindowPos, ratio %.2f\n", updatesPerS,
              barePerS, updatesPerS / barePerS);
  std::printf("pointer_overlay: redraw %.3f ms per label change, bare draw %.3f ms, ratio %.2f\n", redrawMs, bareDrawMs,
              bareDrawMs > 0 ? redrawMs / bareDrawMs : 0.0);
  return 0;
}
