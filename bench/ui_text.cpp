// Text measuring and drawing through the toolkit against bare DirectWrite and
// Direct2D on the same 2,000 mixed Chinese and Latin labels in the same run.
// Prints the time of each (best of five) and the ratio toolkit / bare.
//
//   bench_ui_text.exe
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ui/draw/Painter.h"
#include "ui/draw/Surface.h"
#include "ui/draw/TextStyles.h"

namespace {

// Builds the labels once and hands four closures to best_ms: measuring and then drawing, the
// toolkit before the bare calls in both pairs. They share one Surface with an off-screen 1920 x
// 1080 target, and the bare closures use the format that TextStyles returns for Body, so both
// sides work with the same text style. Measured widths add up in sink, which the last line prints.
constexpr int kLabels = 2000;
constexpr int kRuns = 5;

// Label 4 joins parts[4] and parts[31 % 10 = 1], then "4". The two indexes never coincide, and the
// closing number makes each label distinct, so no text repeats within one run.
std::vector<std::wstring> labels() {
  const wchar_t* parts[] = {L"远程控制", L"设备代码", L"Office-PC ", L"文件传输", L"192.168.1.", L"会话 ",
                            L"Workstation", L"已连接", L"build-agent-", L"剪贴板"};
  std::vector<std::wstring> out;
  for (int i = 0; i < kLabels; ++i) {
    std::wstring s = parts[i % 10];
    s += parts[(i * 7 + 3) % 10];
    s += std::to_wstring(i);
    out.push_back(s);
  }
  return out;
}

// Keeps the shortest run, the one least disturbed by other work on the machine. The closure is
// called kRuns times with the same labels, so it must be repeatable, and later runs can profit
// from whatever earlier ones left cached.
double best_ms(const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ui::Surface surface;
  ui::TextStyles styles;
  // The tests run left to right, so styles.Init gets a surface that is already set up and has its
  // target.
  if (!surface.Init() || !surface.CreateSnapshotTarget(1920, 1080) || !styles.Init(surface)) {
    std::printf("ui_text: no Direct2D target (is there a display?)\n");
    return 1;
  }
  const std::vector<std::wstring> text = labels();
  IDWriteTextFormat* format = styles.Format(ui::TextStyle::Body);

  float sink = 0;
  const double measure = best_ms([&] {
    for (const std::wstring& s : text) sink += styles.Measure(s, ui::TextStyle::Body, 0, false).width;
  });
  const double measureBare = best_ms([&] {
    for (const std::wstring& s : text) {
      ui::ComPtr<IDWriteTextLayout> layout;
      // A box this large leaves the label no reason to wrap, so the width is that of a single
      // line.
      surface.dwriteFactory->CreateTextLayout(s.data(), static_cast<UINT32>(s.size()), format, 1e7f, 1e7f,
                                              layout.GetAddressOf());
      DWRITE_TEXT_METRICS m{};
      layout->GetMetrics(&m);
      sink += m.widthIncludingTrailingWhitespace;
    }
  });

  const double draw = best_ms([&] {
    bool recreated = false;
    surface.BeginDraw(&recreated);
    {
      ui::Painter p(surface, &styles, surface.scale);
      p.PushClip({0, 0, 1920, 1080});
      for (int i = 0; i < kLabels; ++i) {
        // Eight columns of 240 and sixty rows of 18 fill the target exactly with 480 labels; later
        // ones start again at the top. Label 500 lands in column 4, row 62 % 60 = 2, at x = 960, y
        // = 36.
        const float x = static_cast<float>((i % 8) * 240);
        const float y = static_cast<float>((i / 8) % 60) * 18;
        p.DrawText(text[i], ui::TextStyle::Body, {x, y, x + 230, y + 18}, ui::Rgb(0x171A24), 0, 1);
      }
      p.PopClip();
    }
    surface.EndDraw();
  });
  const double drawBare = best_ms([&] {
    ID2D1RenderTarget* t = surface.snapshotTarget.Get();
    ui::ComPtr<ID2D1SolidColorBrush> brush;
    t->BeginDraw();
    t->CreateSolidColorBrush(D2D1::ColorF(0x171A24), brush.GetAddressOf());
    t->PushAxisAlignedClip(D2D1::RectF(0, 0, 1920, 1080), D2D1_ANTIALIAS_MODE_ALIASED);
    for (int i = 0; i < kLabels; ++i) {
      const float x = static_cast<float>((i % 8) * 240);
      const float y = static_cast<float>((i / 8) % 60) * 18;
      // Alignment is state held by the format object, which is shared with styles, so it is set
      // here instead of relying on what earlier drawing left.
      format->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_LEADING);
      format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
      const D2D1_RECT_F r = D2D1::RectF(x, y, x + 230, y + 18);
      t->DrawText(text[i].data(), static_cast<UINT32>(text[i].size()), format, &r, brush.Get());
    }
    t->PopAxisAlignedClip();
    t->EndDraw();
  });

  std::printf("ui_text: Measure %.2f ms, bare layouts %.2f ms, ratio %.2f\n", measure, measureBare,
              measure / measureBare);
  std::printf("ui_text: DrawText %.2f ms (with the off-screen blit), bare DrawText %.2f ms, ratio %.2f\n", draw,
              drawBare, draw / drawBare);
  // Printing the sum keeps the measured widths in use, so the compiler cannot treat them as dead
  // results.
  std::printf("ui_text: (checksum %.0f)\n", static_cast<double>(sink));
  return 0;
}
