// Typing into and moving through a ui::TextArea holding 1,000 and 524,288
// units of mixed text (Chinese, Latin, line breaks): the time per typed
// character (insert, refresh, paint) and per Down arrow, each as a ratio to a
// bare loop that builds the same DirectWrite layout, reads its line metrics
// and draws it once with Direct2D per step, in the same run.
//
//   bench_editor_typing.exe [steps for the small text, default 40]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchGrid.h"
#include "ui/edit/TextArea.h"

namespace {

// Sorts a copy. For an even count it gives the upper of the two middle values, index 20 of 40. It
// needs at least one sample; main passes no fewer than 5 steps.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::wstring mixed_text(size_t units) {
  const std::wstring piece = L"远程控制会话 Kelvaron remote session 第二行的内容，包括标点。\n";
  std::wstring out;
  while (out.size() < units) out += piece;
  // Cuts to the exact size: a piece is 44 units, so 1000 units take 23 pieces (1012) and lose the
  // last 12. Each character here is one UTF-16 unit, so the cut cannot split a surrogate pair.
  out.resize(units);
  return out;
}

class EditorWindow : public ui::Window {
 public:
  std::unique_ptr<ui::Widget> CreateContent(ui::Host&) override {
    auto root = std::make_unique<ui::Widget>();
    area = root->Add(std::make_unique<ui::TextArea>(L"", L""));
    area->bounds = {20, 20, 620, 420};
    return root;
  }
  ui::TextArea* area = nullptr;
};

void run(EditorWindow& window, size_t units, int steps) {
  ui::TextArea& area = *window.area;
  const std::wstring text = mixed_text(units);
  area.SetText(text);
  // With caret and anchor equal nothing is selected, so typing inserts in the middle of the text
  // instead of replacing a part of it.
  area.caret = area.anchor = units / 2;
  area.Refresh();
  auto paint = [&] {
    InvalidateRect(window.hwnd, nullptr, FALSE);
    UpdateWindow(window.hwnd);
  };
  // An untimed paint first, so that the first drawing of the new text is not charged to the first
  // typed character.
  paint();
  std::vector<double> typing, down;
  for (int i = 0; i < steps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    area.OnChar(L'字');
    paint();
    typing.push_back(ms_since(t0));
  }
  for (int i = 0; i < steps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    area.OnKeyDown({VK_DOWN});
    paint();
    down.push_back(ms_since(t0));
  }

  bench::BareTarget bare;
  RECT wr{};
  GetClientRect(window.hwnd, &wr);
  if (!bare.Create(window.surface.d2dFactory.Get(), wr.right, wr.bottom, window.dpi)) return;
  const ui::TextStyles& styles = window.host->textStyles;
  // The area is 600 wide, which leaves 576, the width of the clip from 32 to 608 below. If the
  // area's bounds change, these numbers must follow.
  const float width = area.Width() - 24;
  std::vector<double> bareStep;
  std::vector<DWRITE_LINE_METRICS> lines;
  for (int i = 0; i < steps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // By now area.text also holds the typed characters, 1040 units after 40 steps on 1000. The
    // layout is local to the pass, so each step pays for a full build.
    ui::ComPtr<IDWriteTextLayout> layout = ui::createEditorLayout(styles, area.text, width, 100000);
    UINT32 count = 0;
    // The call without a buffer only fetches the line count; the second one fills the vector,
    // which keeps its memory between passes.
    layout->GetLineMetrics(nullptr, 0, &count);
    lines.resize(count);
    layout->GetLineMetrics(lines.data(), count, &count);
    bare.target->BeginDraw();
    bare.Fill({0, 0, 640, 440}, theme::palette.windowBackground);
    bare.target->PushAxisAlignedClip(D2D1::RectF(32, 28, 608, 412), D2D1_ANTIALIAS_MODE_ALIASED);
    bare.brush->SetColor(theme::palette.text.ToD2D());
    bare.target->DrawTextLayout(D2D1::Point2F(32, 28), layout.Get(), bare.brush.Get());
    bare.target->PopAxisAlignedClip();
    bare.target->EndDraw();
    bareStep.push_back(ms_since(t0));
  }
  const double b = median(bareStep);
  std::printf("editor_typing: %zu units: typing %.2f ms, Down %.2f ms, bare layout+metrics+draw %.2f ms; "
              "ratios %.2f and %.2f\n",
              units, median(typing), median(down), b, median(typing) / b, median(down) / b);
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  theme::current();
  EditorWindow window;
  ui::WindowOptions o;
  o.className = L"KvBenchEditor";
  o.width = 640;
  o.height = 440;
  if (!window.Create(o)) {
    std::printf("editor_typing: no window (is there a display?)\n");
    return 1;
  }
  ShowWindow(window.hwnd, SW_SHOW);
  UpdateWindow(window.hwnd);
  window.host->UpdateLayout();
  window.host->SetFocus(window.area, ui::FocusByMouse);
  run(window, 1000, steps);
  // An eighth of the steps, since each one handles far more text, but at least 5: the default 40
  // gives 5, and 80 gives 10.
  run(window, ui::kMaxPasteUnits, std::max(5, steps / 8));
  return 0;
}
