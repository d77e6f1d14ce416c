// An 8-row list view scrolled from top to bottom by wheel notches and by a
// thumb drag, one synchronous paint per step, with 10,000 rows and with 20;
// against a bare Direct2D loop drawing the same visible rows (texts in the
// same format, the selected row's fill, the thumb) in a window of the same
// size, in the same run. Prints median and p95 frame times and their ratios;
// the two list lengths should agree, since only the rows in view are drawn.
//
//   bench_list_scroll.exe
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchGrid.h"
#include "ui/draw/Animation.h"
#include "ui/scroll/ListView.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::wstring row_text(int i) { return L"办公室电脑 " + std::to_wstring(i) + L" · 设备代码 123 456 789"; }

class ListRoot : public ui::Widget {
 public:
  void Layout(const ui::LayoutContext& c) override {
    children[0]->bounds = {0, 0, Width(), Height()};
    children[0]->Layout(c);
  }
};

class ListWindow : public ui::Window {
 public:
  explicit ListWindow(int rows) : rows_(rows) {}
  std::unique_ptr<ui::Widget> CreateContent(ui::Host&) override {
    auto root = std::make_unique<ListRoot>();
    auto l = std::make_unique<ui::ListView>();
    list = l.get();
    std::vector<std::wstring> texts;
    for (int i = 0; i < rows_; ++i) texts.push_back(row_text(i));
    root->AddChild(std::move(l));
    list->SetItems(std::move(texts));
    list->selected = 2;
    return root;
  }
  ui::ListView* list = nullptr;

 private:
  int rows_;
};

constexpr int kFrames = 150;

struct Figures {
  std::vector<double> wheel;
  std::vector<double> drag;
};

LPARAM client_point(HWND hwnd, int x, int y, bool screen) {
  POINT p{x, y};
  if (screen) ClientToScreen(hwnd, &p);
  return MAKELPARAM(p.x, p.y);
}

Figures run_list(int rows, float& scale) {
  Figures f;
  ListWindow window(rows);
  ui::WindowOptions o;
  o.className = L"KvBenchList";
  o.width = 320;
  o.height = 264;
  if (!window.Create(o)) return f;
  ShowWindow(window.hwnd, SW_SHOW);
  UpdateWindow(window.hwnd);
  scale = window.scale;
  ui::ListView& l = *window.list;
  const int cx = static_cast<int>(100 * scale);
  const int cy = static_cast<int>(100 * scale);
  // Wheel notches from the top to the bottom (the scroll jumps: motion off),
  // several notches per message on the long list so that both lists give
  // about the same number of frames; the short list starts again at the top.
  const float perNotch = ui::wheelScrollLines() * ui::kListRowHeight;
  const int notches = std::max(1, static_cast<int>(std::ceil(l.MaxScroll() / perNotch / kFrames)));
  for (int i = 0; i < kFrames; ++i) {
    if (l.scroll.to >= l.MaxScroll()) l.ScrollTo(0, false);
    SendMessageW(window.hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA * notches)),
                 client_point(window.hwnd, cx, cy, true));
    const auto t0 = Clock::now();
    UpdateWindow(window.hwnd);
    f.wheel.push_back(ms_since(t0));
  }
  // The thumb dragged from the top to the bottom of the track in 2-pixel steps.
  l.ScrollTo(0, false);
  UpdateWindow(window.hwnd);
  const ui::Rect thumb = l.bar.Thumb(0);
  const int tx = static_cast<int>((l.bar.track.left + 6) * scale);
  int ty = static_cast<int>((thumb.top + 4) * scale);
  SendMessageW(window.hwnd, WM_LBUTTONDOWN, MK_LBUTTON, client_point(window.hwnd, tx, ty, false));
  const int end = static_cast<int>(264 * scale);
  for (; ty < end; ty += 2) {
    SendMessageW(window.hwnd, WM_MOUSEMOVE, MK_LBUTTON, client_point(window.hwnd, tx, ty, false));
    const auto t0 = Clock::now();
    UpdateWindow(window.hwnd);
    f.drag.push_back(ms_since(t0));
  }
  SendMessageW(window.hwnd, WM_LBUTTONUP, 0, client_point(window.hwnd, tx, ty, false));
  return f;
}

// The same visible rows drawn bare at scroll positions covering the same range.
std::vector<double> run_bare(float scale, int frames, float range, const ui::TextStyles& styles) {
  std::vector<double> out;
  bench::BareTarget bare;
  ui::ComPtr<ID2D1Factory> factory;
  D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, factory.GetAddressOf());
  const unsigned dpi = static_cast<unsigned>(std::lround(96 * scale));
  if (!bare.Create(factory.Get(), static_cast<int>(320 * scale), static_cast<int>(264 * scale), dpi)) return out;
  IDWriteTextFormat* body = styles.Format(ui::TextStyle::Body);
  const theme::Palette& pal = theme::palette;
  const theme::Tones& tn = theme::tones;
  for (int i = 0; i < frames; ++i) {
    const float pos = frames > 1 ? range * static_cast<float>(i) / static_cast<float>(frames - 1) : 0;
    const auto t0 = Clock::now();
    bare.target->BeginDraw();
    bare.Fill({0, 0, 320, 264}, pal.windowBackground);
    bare.target->PushAxisAlignedClip(D2D1::RectF(4, 4, 316, 260), D2D1_ANTIALIAS_MODE_ALIASED);
    const int first = static_cast<int>(pos / 32);
    for (int r = first; r <= first + 8; ++r) {
      const float y = r * 32.0f + 4 - pos;
      if (r == 2) bare.Fill({6, y + 1, 306, y + 31}, tn.pressedFill, 6);
      bare.Text(row_text(r), body, {16, y, 296, y + 32}, pal.text);
    }
    bare.target->PopAxisAlignedClip();
    bare.Fill({310, 6 + pos / 10, 314, 38 + pos / 10}, tn.scrollThumb, 2);
    bare.target->EndDraw();
    out.push_back(ms_since(t0));
  }
  return out;
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  theme::current();
  ui::animationsOff = true;
  float scale = 1;
  const Figures big = run_list(10000, scale);
  const Figures small = run_list(20, scale);
  if (big.wheel.empty() || small.wheel.empty() || big.drag.empty()) {
    std::printf("list_scroll: no window (is there a display?)\n");
    return 1;
  }
  // Text styles for the bare loop: a throwaway window's.
  ListWindow styleSource(1);
  ui::WindowOptions o;
  o.className = L"KvBenchListStyles";
  o.width = 100;
  o.height = 100;
  if (!styleSource.Create(o)) return 1;
  const std::vector<double> bare = run_bare(scale, kFrames, 640 * 10, styleSource.host->textStyles);
  if (bare.empty()) return 1;
  const double bm = pct(bare, 0.5);
  const double bp = pct(bare, 0.95);
  auto line = [&](const char* what, const std::vector<double>& v) {
    std::printf("list_scroll: %-22s %5zu frames, median %.3f ms (ratio %.2f), p95 %.3f ms (ratio %.2f)\n", what,
                v.size(), pct(v, 0.5), pct(v, 0.5) / bm, pct(v, 0.95), pct(v, 0.95) / bp);
  };
  line("10000 rows, wheel", big.wheel);
  line("20 rows, wheel", small.wheel);
  line("10000 rows, thumb drag", big.drag);
  line("20 rows, thumb drag", small.drag);
  std::printf("list_scroll: bare loop median %.3f ms, p95 %.3f ms\n", bm, bp);
  return 0;
}
