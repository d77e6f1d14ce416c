// The 300-card window the repaint and layer benchmarks draw: a ui::Columns
// grid of rounded cards with a border and two text lines, and the same cards
// drawn by a bare Direct2D loop for comparison.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Columns.h"
#include "ui/window/Window.h"

namespace bench {

// The same cards are painted by two routes. GridWindow builds a widget tree in which GridRoot
// places the columns and each Card paints itself in its own coordinates, while BareTarget::Cards
// takes rectangles such as those CardRects reads from that tree and issues the Direct2D calls
// directly. Both routes share the text functions and the theme palette but repeat the insets and
// radii, so a change to one drawing must be made in the other to keep the comparison fair.
// BareTarget can draw only after Create has succeeded, and its caller has to bracket the drawing
// with BeginDraw and EndDraw.
constexpr int kCards = 300;
constexpr float kCardHeight = 64;
constexpr float kPad = 20;

inline std::wstring card_title(int i) { return L"办公室电脑 " + std::to_wstring(i); }
// The remainder keeps the last group at three digits: card 0 gives 100, card 299 gives 399, and
// card 900 would start again at 100.
inline std::wstring card_detail(int i) { return L"设备代码 123 456 " + std::to_wstring(100 + i % 900) + L" · 在线"; }

class Card : public ui::Widget {
 public:
  explicit Card(int i) : i_(i) {}
  ui::Size Measure(const ui::LayoutContext&, float w) override { return {w, kCardHeight}; }
  void Paint(ui::Painter& p) override {
    const theme::Palette& pal = theme::palette;
    p.FillRoundRect({0, 0, Width(), Height()}, 10, pal.surface);
    p.StrokeRoundRect({0, 0, Width(), Height()}, 10, pal.border, 1);
    p.DrawText(card_title(i_), ui::TextStyle::Subtitle, {14, 12, Width() - 14, 32}, pal.text);
    p.DrawText(card_detail(i_), ui::TextStyle::Caption, {14, 36, Width() - 14, 52}, pal.textSecondary);
  }

 private:
  int i_;
};

class GridRoot : public ui::Widget {
 public:
  void Layout(const ui::LayoutContext& c) override {
    // The grid must already have been added as the first child. It is inset on the left, top and
    // right but runs to the bottom edge.
    children[0]->bounds = {kPad, kPad, Width() - kPad, Height()};
    children[0]->Layout(c);
  }
};

class GridWindow : public ui::Window {
 public:
  std::unique_ptr<ui::Widget> CreateContent(ui::Host&) override {
    auto root = std::make_unique<GridRoot>();
    auto grid = std::make_unique<ui::Columns>(176, 10);
    // Cards are added in index order, so a rectangle's position in CardRects is also the number
    // that BareTarget::Cards uses for its texts.
    for (int i = 0; i < kCards; ++i) grid->AddChild(std::make_unique<Card>(i));
    root->AddChild(std::move(grid));
    return root;
  }
  // The card rectangles in window DIPs.
  std::vector<ui::Rect> CardRects() {
    // Bounds are set during layout, so it is brought up to date before the rectangles are read.
    host->UpdateLayout();
    std::vector<ui::Rect> out;
    for (const auto& c : host->root->children[0]->children) out.push_back(c->AbsoluteRect());
    return out;
  }
};

// A plain window of the given pixel size with a Direct2D target at `dpi`, for
// the bare loops.
struct BareTarget {
  HWND hwnd = nullptr;
  ui::ComPtr<ID2D1HwndRenderTarget> target;
  ui::ComPtr<ID2D1SolidColorBrush> brush;

  static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    // Returning 0 here makes the client area cover the whole window, so the requested size is also
    // the drawable size.
    if (m == WM_NCCALCSIZE && w) return 0;
    return DefWindowProcW(h, m, w, l);
  }
  bool Create(ID2D1Factory* factory, int width, int height, unsigned dpi) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KvBenchBare";
    RegisterClassW(&wc);
    hwnd = CreateWindowExW(0, wc.lpszClassName, L"bare", WS_POPUP | WS_VISIBLE, 0, 0, width, height, nullptr, nullptr,
                           wc.hInstance, nullptr);
    if (!hwnd) return false;
    // With the target at the window's dpi, drawing coordinates are DIPs while the window size
    // stays in pixels: at 144 dpi a 64 DIP card covers 96 pixels.
    const D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
        D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
        static_cast<float>(dpi), static_cast<float>(dpi));
    if (FAILED(factory->CreateHwndRenderTarget(
            props, D2D1::HwndRenderTargetProperties(hwnd, D2D1::SizeU(width, height)), target.GetAddressOf()))) {
      return false;
    }
    return SUCCEEDED(target->CreateSolidColorBrush(D2D1::ColorF(0), brush.GetAddressOf()));
  }
  ~BareTarget() {
    // Members are destroyed only after this body, so the target is released by hand before the
    // window it draws to goes away.
    target.Reset();
    if (hwnd) DestroyWindow(hwnd);
  }
  void Fill(const ui::Rect& r, const ui::Color& c, float radius = 0) {
    brush->SetColor(c.ToD2D());
    if (radius > 0) {
      target->FillRoundedRectangle(D2D1::RoundedRect(r.ToD2D(), radius, radius), brush.Get());
    } else {
      target->FillRectangle(r.ToD2D(), brush.Get());
    }
  }
  void Outline(const ui::Rect& r, const ui::Color& c, float radius) {
    brush->SetColor(c.ToD2D());
    // A stroke is centred on its path, so a 1 DIP line inset by half stays inside the card, and
    // radius 9.5 puts its outer edge on the fill's radius of 10.
    target->DrawRoundedRectangle(D2D1::RoundedRect(r.Inflate(-0.5f).ToD2D(), radius - 0.5f, radius - 0.5f), brush.Get(),
                                 1);
  }
  void Text(const std::wstring& s, IDWriteTextFormat* format, const ui::Rect& r, const ui::Color& c) {
    brush->SetColor(c.ToD2D());
    const D2D1_RECT_F rect = r.ToD2D();
    target->DrawText(s.data(), static_cast<UINT32>(s.size()), format, &rect, brush.Get());
  }
  // The grid's cards that meet `dirty`.
  void Cards(const std::vector<ui::Rect>& cards, const ui::Rect& dirty, IDWriteTextFormat* subtitle,
             IDWriteTextFormat* caption) {
    const theme::Palette& pal = theme::palette;
    for (size_t i = 0; i < cards.size(); ++i) {
      const ui::Rect& r = cards[i];
      // The comparisons are strict, so a card that merely touches the dirty rectangle is still
      // drawn.
      if (r.right < dirty.left || r.left > dirty.right || r.bottom < dirty.top || r.top > dirty.bottom) continue;
      Fill(r, pal.surface, 10);
      Outline(r, pal.border, 10);
      Text(card_title(static_cast<int>(i)), subtitle, {r.left + 14, r.top + 12, r.right - 14, r.top + 32}, pal.text);
      Text(card_detail(static_cast<int>(i)), caption, {r.left + 14, r.top + 36, r.right - 14, r.top + 52},
           pal.textSecondary);
    }
  }
};

}  // namespace bench
