// Drawing the application kit's icons: a 1280 x 800 window showing the 125
// icons at 16 and 24 DIPs plus 40 buttons half way through their hover fade,
// repainted whole, at 96 and at 144 DPI. Each frame time (median and 95th
// percentile) is set against a bare Direct2D loop, in the same run, that
// strokes the same prebuilt icon geometries and fills the same rounded
// rectangles; the one-time reading of the 125 documents is printed apart.
//
//   bench_ui_icons.exe [frames, default 40]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchGrid.h"
#include "app/kit/Buttons.h"
#include "app/kit/IconPaths.h"
#include "app/kit/Icons.h"

namespace {

using kelvaron::Icon;
constexpr int kButtons = 40;

// Where the icons go: two grids of 125, one per size.
ui::Point icon_centre(uint32_t v, int sizeIndex) {
  return {24.0f + (v % 25) * 48, 24.0f + (v / 25) * 36 + sizeIndex * 190};
}
float icon_size(int sizeIndex) { return sizeIndex == 0 ? 16.0f : 24.0f; }
ui::Rect button_rect(int i) {
  const float x = 20.0f + (i % 8) * 156;
  const float y = 420.0f + (i / 8) * 48;
  return {x, y, x + 140, y + 34};
}

class IconSheet : public ui::Widget {
 public:
  void Layout(const ui::LayoutContext& c) override {
    for (size_t i = 0; i < children.size(); ++i) {
      children[i]->bounds = button_rect(static_cast<int>(i));
      children[i]->Layout(c);
    }
  }
  void Paint(ui::Painter& p) override {
    theme::current();
    for (int s = 0; s < 2; ++s) {
      for (uint32_t v = 0; v < kelvaron::icons::kIconCount; ++v) {
        kelvaron::drawIcon(p, static_cast<Icon>(v), icon_centre(v, s), icon_size(s), theme::palette.text);
      }
    }
  }
};

class IconWindow : public ui::Window {
 public:
  std::unique_ptr<ui::Widget> CreateContent(ui::Host&) override {
    auto sheet = std::make_unique<IconSheet>();
    for (int i = 0; i < kButtons; ++i) {
      auto b = std::make_unique<kelvaron::ActionButton>(L"连接设备", i % 6, Icon::Monitor, kelvaron::kNoIcon);
      b->hoverAnim.Set(0.5f);
      sheet->Add(std::move(b));
    }
    return sheet;
  }
  void UseDpi(unsigned d) {
    ApplyDpi(d);
    UpdateClientSize();
  }
};

struct Figures {
  double median = 0;
  double p95 = 0;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void run_at(IconWindow& window, unsigned dpi, int frames) {
  window.UseDpi(dpi);
  std::vector<double> kit;
  for (int f = 0; f < frames + 1; ++f) {
    const auto t0 = std::chrono::steady_clock::now();
    InvalidateRect(window.hwnd, nullptr, FALSE);
    UpdateWindow(window.hwnd);
    if (f > 0) kit.push_back(ms_since(t0));  // the first frame reads the documents
  }
  // The bare loop strokes the geometries the kit built for this surface.
  std::vector<const ui::IconPathEntry*> paths(kelvaron::icons::kIconCount, nullptr);
  for (const ui::IconPathEntry& e : window.surface.iconPathCache) {
    if (e.key >= 0 && e.key < static_cast<int>(paths.size())) paths[static_cast<size_t>(e.key)] = &e;
  }
  RECT wr{};
  GetClientRect(window.hwnd, &wr);
  bench::BareTarget bare;
  if (!bare.Create(window.surface.d2dFactory.Get(), wr.right, wr.bottom, dpi)) return;
  ui::ComPtr<ID2D1StrokeStyle> round;
  const D2D1_STROKE_STYLE_PROPERTIES props = D2D1::StrokeStyleProperties(
      D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND, D2D1_LINE_JOIN_ROUND, 10.0f);
  window.surface.d2dFactory->CreateStrokeStyle(&props, nullptr, 0, round.GetAddressOf());
  std::vector<double> bareTimes;
  for (int f = 0; f < frames; ++f) {
    const auto t0 = std::chrono::steady_clock::now();
    bare.target->BeginDraw();
    bare.target->Clear(theme::palette.windowBackground.ToD2D());
    bare.brush->SetColor(theme::palette.text.ToD2D());
    for (int s = 0; s < 2; ++s) {
      for (uint32_t v = 0; v < kelvaron::icons::kIconCount; ++v) {
        if (!paths[v]) continue;
        const ui::Point c = icon_centre(v, s);
        const float size = icon_size(s);
        bare.target->SetTransform(D2D1::Matrix3x2F::Scale(size / 24, size / 24) *
                                  D2D1::Matrix3x2F::Translation(c.x - size / 2, c.y - size / 2));
        for (const ui::IconStroke& stroke : paths[v]->strokes) {
          bare.target->DrawGeometry(stroke.geometry.Get(), bare.brush.Get(), stroke.width, round.Get());
        }
      }
    }
    bare.target->SetTransform(D2D1::Matrix3x2F::Identity());
    for (int i = 0; i < kButtons; ++i) bare.Fill(button_rect(i), theme::palette.accent, 10);
    bare.target->EndDraw();
    bareTimes.push_back(ms_since(t0));
  }
  const Figures k = figures(kit);
  const Figures b = figures(bareTimes);
  std::printf("ui_icons: %u DPI frame median %.2f ms (bare %.2f ms, ratio %.2f), p95 %.2f ms (bare %.2f ms, ratio %.2f)\n",
              dpi, k.median, b.median, k.median / b.median, k.p95, b.p95, k.p95 / b.p95);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  theme::current();
  // The one-time reading of every document, apart from the frames.
  std::vector<kelvaron::IconFigure> parsed;
  const auto t0 = std::chrono::steady_clock::now();
  size_t figureCount = 0;
  for (uint32_t v = 0; v < kelvaron::icons::kIconCount; ++v) {
    kelvaron::parseIconDocument(kelvaron::icons::iconText(static_cast<Icon>(v)), &parsed);
    figureCount += parsed.size();
  }
  std::printf("ui_icons: reading the 125 documents took %.3f ms (%zu figures)\n", ms_since(t0), figureCount);
  IconWindow window;
  ui::WindowOptions o;
  o.className = L"KvBenchIcons";
  o.width = 1280;
  o.height = 800;
  if (!window.Create(o)) {
    std::printf("ui_icons: no window (is there a display?)\n");
    return 1;
  }
  ShowWindow(window.hwnd, SW_SHOW);
  UpdateWindow(window.hwnd);
  for (unsigned dpi : {96u, 144u}) run_at(window, dpi, frames);
  return 0;
}
