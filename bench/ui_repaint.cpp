// Repainting a 1280 x 800 toolkit window that holds a ui::Columns grid of 300
// cards (rounded card, border, two text lines): the frame time of a full
// repaint and of a caret-sized dirty rectangle, each against a bare Direct2D
// loop drawing the same cards into a window target of the same size, in the
// same run. Prints the medians and the ratios toolkit / bare.
//
//   bench_ui_repaint.exe [frames, default 40]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Columns.h"
#include "ui/window/Window.h"

namespace {

constexpr int kCards = 300;
constexpr float kCardHeight = 64;
constexpr float kPad = 20;
const ui::Rect kCaret{300, 130, 302, 148};

std::wstring title(int i) { return L"办公室电脑 " + std::to_wstring(i); }
std::wstring detail(int i) { return L"设备代码 123 456 " + std::to_wstring(100 + i % 900) + L" · 在线"; }

class Card : public ui::Widget {
 public:
  explicit Card(int i) : i_(i) {}
  ui::Size Measure(const ui::LayoutContext&, float w) override { return {w, kCardHeight}; }
  void Paint(ui::Painter& p) override {
    const theme::Palette& pal = theme::palette;
    p.FillRoundRect({0, 0, Width(), Height()}, 10, pal.surface);
    p.StrokeRoundRect({0, 0, Width(), Height()}, 10, pal.border, 1);
    p.DrawText(title(i_), ui::TextStyle::Subtitle, {14, 12, Width() - 14, 32}, pal.text);
    p.DrawText(detail(i_), ui::TextStyle::Caption, {14, 36, Width() - 14, 52}, pal.textSecondary);
  }

 private:
  int i_;
};

class Root : public ui::Widget {
 public:
  void Layout(const ui::LayoutContext& c) override {
    children[0]->bounds = {kPad, kPad, Width() - kPad, Height()};
    children[0]->Layout(c);
  }
};

class GridWindow : public ui::Window {
 public:
  std::unique_ptr<ui::Widget> CreateContent(ui::Host&) override {
    auto root = std::make_unique<Root>();
    auto grid = std::make_unique<ui::Columns>(176, 10);
    for (int i = 0; i < kCards; ++i) grid->AddChild(std::make_unique<Card>(i));
    root->AddChild(std::move(grid));
    return root;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_paint(HWND hwnd, const RECT* dirty) {
  const auto t0 = std::chrono::steady_clock::now();
  InvalidateRect(hwnd, dirty, FALSE);
  UpdateWindow(hwnd);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

LRESULT CALLBACK plain_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NCCALCSIZE && w) return 0;
  return DefWindowProcW(h, m, w, l);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  theme::current();
  GridWindow window;
  ui::WindowOptions o;
  o.className = L"KvBenchRepaint";
  o.width = 1280;
  o.height = 800;
  if (!window.Create(o)) {
    std::printf("ui_repaint: no window (is there a display?)\n");
    return 1;
  }
  ShowWindow(window.hwnd, SW_SHOW);
  UpdateWindow(window.hwnd);
  window.host->UpdateLayout();
  // The card rectangles, in window DIPs, for the bare loop.
  std::vector<ui::Rect> cards;
  for (const auto& c : window.host->root->children[0]->children) cards.push_back(c->AbsoluteRect());

  std::vector<double> full, caret;
  for (int f = 0; f < frames; ++f) full.push_back(time_paint(window.hwnd, nullptr));
  const RECT caretPx{static_cast<LONG>(kCaret.left * window.scale), static_cast<LONG>(kCaret.top * window.scale),
                     static_cast<LONG>(kCaret.right * window.scale), static_cast<LONG>(kCaret.bottom * window.scale)};
  for (int f = 0; f < frames; ++f) caret.push_back(time_paint(window.hwnd, &caretPx));

  // The bare loop on a plain window of the same size.
  WNDCLASSW wc{};
  wc.lpfnWndProc = plain_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KvBenchRepaintBare";
  RegisterClassW(&wc);
  RECT wr{};
  GetClientRect(window.hwnd, &wr);
  HWND bare = CreateWindowExW(0, wc.lpszClassName, L"bare", WS_POPUP | WS_VISIBLE, 0, 0, wr.right, wr.bottom, nullptr,
                              nullptr, wc.hInstance, nullptr);
  ui::Surface& s = window.surface;
  ui::ComPtr<ID2D1HwndRenderTarget> target;
  const D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
      D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
      static_cast<float>(window.dpi), static_cast<float>(window.dpi));
  s.d2dFactory->CreateHwndRenderTarget(
      props, D2D1::HwndRenderTargetProperties(bare, D2D1::SizeU(wr.right, wr.bottom)), target.GetAddressOf());
  ui::ComPtr<ID2D1SolidColorBrush> brush;
  target->CreateSolidColorBrush(D2D1::ColorF(0), brush.GetAddressOf());
  IDWriteTextFormat* subtitle = window.host->textStyles.Format(ui::TextStyle::Subtitle);
  IDWriteTextFormat* caption = window.host->textStyles.Format(ui::TextStyle::Caption);
  const theme::Palette& pal = theme::palette;
  auto bareFrame = [&](const ui::Rect& dirty) {
    const auto t0 = std::chrono::steady_clock::now();
    target->BeginDraw();
    target->PushAxisAlignedClip(dirty.ToD2D(), D2D1_ANTIALIAS_MODE_ALIASED);
    brush->SetColor(pal.windowBackground.ToD2D());
    target->FillRectangle(dirty.ToD2D(), brush.Get());
    for (int i = 0; i < kCards; ++i) {
      const ui::Rect& r = cards[i];
      if (r.right < dirty.left || r.left > dirty.right || r.bottom < dirty.top || r.top > dirty.bottom) continue;
      target->SetTransform(D2D1::Matrix3x2F::Translation(r.left, r.top));
      brush->SetColor(pal.surface.ToD2D());
      target->FillRoundedRectangle(D2D1::RoundedRect(D2D1::RectF(0, 0, r.Width(), r.Height()), 10, 10), brush.Get());
      brush->SetColor(pal.border.ToD2D());
      target->DrawRoundedRectangle(
          D2D1::RoundedRect(D2D1::RectF(0.5f, 0.5f, r.Width() - 0.5f, r.Height() - 0.5f), 9.5f, 9.5f), brush.Get(), 1);
      const std::wstring t = title(i), d = detail(i);
      brush->SetColor(pal.text.ToD2D());
      const D2D1_RECT_F tr = D2D1::RectF(14, 12, r.Width() - 14, 32);
      target->DrawText(t.data(), static_cast<UINT32>(t.size()), subtitle, &tr, brush.Get());
      brush->SetColor(pal.textSecondary.ToD2D());
      const D2D1_RECT_F dr = D2D1::RectF(14, 36, r.Width() - 14, 52);
      target->DrawText(d.data(), static_cast<UINT32>(d.size()), caption, &dr, brush.Get());
      target->SetTransform(D2D1::Matrix3x2F::Identity());
    }
    target->PopAxisAlignedClip();
    target->EndDraw();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> bareFull, bareCaret;
  const ui::Rect all{0, 0, wr.right / window.scale, wr.bottom / window.scale};
  for (int f = 0; f < frames; ++f) bareFull.push_back(bareFrame(all));
  for (int f = 0; f < frames; ++f) bareCaret.push_back(bareFrame(kCaret));

  std::printf("ui_repaint: full repaint %.2f ms, bare %.2f ms, ratio %.2f\n", median(full), median(bareFull),
              median(full) / median(bareFull));
  std::printf("ui_repaint: caret rectangle %.3f ms, bare %.3f ms, ratio %.2f\n", median(caret), median(bareCaret),
              median(caret) / median(bareCaret));
  target.Reset();
  DestroyWindow(bare);
  return 0;
}
