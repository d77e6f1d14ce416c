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


#include "BenchGrid.h"

namespace {

using bench::GridWindow;
using bench::kCards;

const ui::Rect kCaret{300, 130, 302, 148};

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
  const std::vector<ui::Rect> cards = window.CardRects();

  std::vector<double> full, caret;
  for (int f = 0; f < frames; ++f) full.push_back(time_paint(window.hwnd, nullptr));
  const RECT caretPx{static_cast<LONG>(kCaret.left * window.scale), static_cast<LONG>(kCaret.top * window.scale),
                     static_cast<LONG>(kCaret.right * window.scale), static_cast<LONG>(kCaret.bottom * window.scale)};
  for (int f = 0; f < frames; ++f) caret.push_back(time_paint(window.hwnd, &caretPx));

  // The bare loop on a plain window of the same size.
  RECT wr{};
  GetClientRect(window.hwnd, &wr);
  bench::BareTarget bare;
  if (!bare.Create(window.surface.d2dFactory.Get(), wr.right, wr.bottom, window.dpi)) return 1;
  IDWriteTextFormat* subtitle = window.host->textStyles.Format(ui::TextStyle::Subtitle);
  IDWriteTextFormat* caption = window.host->textStyles.Format(ui::TextStyle::Caption);
  auto bareFrame = [&](const ui::Rect& dirty) {
    const auto t0 = std::chrono::steady_clock::now();
    bare.target->BeginDraw();
    bare.target->PushAxisAlignedClip(dirty.ToD2D(), D2D1_ANTIALIAS_MODE_ALIASED);
    bare.Fill(dirty, theme::palette.windowBackground);
    bare.Cards(cards, dirty, subtitle, caption);
    bare.target->PopAxisAlignedClip();
    bare.target->EndDraw();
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
  return 0;
}
