// 8 MiB of colour-coded listing output through TerminalView::feed at
// 120 x 40 in a real terminal window, with a paint every 16 ms of feeding:
// MB/s and the median paint time, and the MB/s of TermScreen::feed alone on
// the same bytes in the same run, with the ratio of the two.
//
//   bench_terminal_view.exe
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "TermOutput.h"
#include "app/session/TerminalView.h"
#include "app/session/TerminalWindow.h"
#include "core/term/TermScreen.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

using namespace kelvaron;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kInputBytes = 8u << 20;
constexpr size_t kPiece = 16384;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string coloured_listing() {
  std::string out = bench::coloured_listing(kInputBytes);
  // Fixes the length at exactly 8 MiB, which makes 512 full pieces of 16384 bytes. The last line
  // may end anywhere, even inside an escape sequence.
  out.resize(kInputBytes);
  return out;
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  theme::current();
  const std::string bytes = coloured_listing();

  TermScreen alone(120, 40);
  const Clock::time_point a0 = Clock::now();
  // The substr copy is made here as well as in the windowed loop, so its cost weighs on both rates
  // alike.
  for (size_t at = 0; at < bytes.size(); at += kPiece) alone.feed(bytes.substr(at, kPiece));
  const double aloneMs = ms_since(a0);

  TerminalWindow window;
  if (!window.create(nullptr, L"bench")) {
    std::printf("terminal_view: no window (is there a display?)\n");
    return 1;
  }
  window.reset(0);
  window.present();
  TerminalView& view = *window.view;
  // Size the window so that the grid is 120 x 40.
  window.host->UpdateLayout();
  // The part of the window that the view does not cover. It can be read only after the layout
  // above has given the view its size.
  const float extraW = window.dipWidth - view.Width();
  const float extraH = window.dipHeight - view.Height();
  window.SetSize(extraW + 20 + 120 * view.cellWidth + 1, extraH + 12 + 40 * view.lineHeight + 1);
  // Lays out again at the new size before the grid is printed; the printed columns and rows show
  // whether 120 x 40 was reached.
  window.host->UpdateLayout();
  std::printf("terminal_view: grid %dx%d\n", view.model().cols(), view.model().rows());

  std::vector<double> paints;
  Clock::time_point lastPaint = Clock::now();
  const Clock::time_point v0 = Clock::now();
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    view.feed(bytes.substr(at, kPiece));
    // Checked only between pieces, and lastPaint is set after the paint ends, so paint time does
    // not count towards the 16 ms.
    if (ms_since(lastPaint) >= 16) {
      const Clock::time_point p0 = Clock::now();
      InvalidateRect(window.hwnd, nullptr, FALSE);
      // UpdateWindow sends WM_PAINT straight to the window procedure and returns once it is
      // handled. This loop pumps no messages, so an invalidated window would otherwise stay
      // unpainted.
      UpdateWindow(window.hwnd);
      paints.push_back(ms_since(p0));
      lastPaint = Clock::now();
    }
  }
  const double viewMs = ms_since(v0);
  std::sort(paints.begin(), paints.end());
  // Counted in units of 2^20 bytes, so this is 8; a run of 200 ms gives 40 MB/s.
  const double mb = static_cast<double>(bytes.size()) / (1 << 20);
  const double viewRate = mb / (viewMs / 1000);
  const double aloneRate = mb / (aloneMs / 1000);
  // The ratio is the bare parser's rate over the view's, paints included: 2.00 means that the view
  // runs at half the speed.
  std::printf("terminal_view: feed with paints %.1f MB/s, %zu paints, median paint %.2f ms; "
              "TermScreen::feed alone %.1f MB/s; ratio %.2f\n",
              viewRate, paints.size(), paints.empty() ? 0.0 : paints[paints.size() / 2], aloneRate,
              aloneRate / viewRate);
  // Where a paint's time goes: making one run's layout.
  IDWriteFactory* factory = nullptr;
  DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory), reinterpret_cast<IUnknown**>(&factory));
  if (factory && view.format) {
    const std::wstring run = L"-rw-r--r-- 1 user user 12345 Jun 11 12:00 ";
    const Clock::time_point l0 = Clock::now();
    // The average over 200 layouts includes releasing each one.
    for (int i = 0; i < 200; ++i) {
      IDWriteTextLayout* layout = nullptr;
      factory->CreateTextLayout(run.c_str(), static_cast<UINT32>(run.size()), view.format.Get(), 4000,
                                view.lineHeight, &layout);
      if (layout) layout->Release();
    }
    std::printf("terminal_view: one run's layout %.3f ms\n", ms_since(l0) / 200);
    factory->Release();
  }
  CoUninitialize();
  return 0;
}
