// Layers over the repaint benchmark's 300-card window: the frame time of the
// ticks of a dialog fading in (scrim, shadowed card, text, two buttons) and
// of three toasts sliding in, and the time to open a 30-row menu (measuring
// its rows), each against a bare Direct2D / DirectWrite loop drawing or
// measuring the same in the same run. Prints medians and ratios.
//
//   bench_ui_layers.exe [runs, default 20]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchGrid.h"
#include "ui/draw/Animation.h"
#include "ui/layers/Dialog.h"
#include "ui/layers/Menu.h"
#include "ui/layers/ToastStack.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds on the monotonic clock, so frames well under 1 ms still give a usable
// figure.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Sorts its own copy, so the caller's samples keep their order. An even count yields the upper
// middle value: with 20 runs, index 10, the 11th smallest. The vector must not be empty; the
// minimum of 5 runs in main ensures that.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One frame of the window: what the animation timer invalidated, painted now.
double tick(HWND hwnd) {
  const auto t0 = Clock::now();
  // SendMessageW runs the window procedure before returning, and UpdateWindow delivers a pending
  // WM_PAINT directly, so the frame needs no message loop. If the timer invalidates nothing, no
  // paint follows and only the handler is timed.
  SendMessageW(hwnd, WM_TIMER, ui::kAnimationTimerId, 0);
  UpdateWindow(hwnd);
  return ms_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so both "abc" and "3" end up as 5 runs.
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  theme::current();
  bench::GridWindow window;
  ui::WindowOptions o;
  o.className = L"KvBenchLayers";
  o.width = 1280;
  o.height = 800;
  if (!window.Create(o)) {
    std::printf("ui_layers: no window (is there a display?)\n");
    return 1;
  }
  ShowWindow(window.hwnd, SW_SHOW);
  // Paints the first full frame now, before any timing starts.
  UpdateWindow(window.hwnd);
  ui::Host& host = *window.host;
  const std::vector<ui::Rect> cards = window.CardRects();
  RECT wr{};
  GetClientRect(window.hwnd, &wr);
  bench::BareTarget bare;
  // Uses the window's own factory, client size in pixels and DPI, so both sides cover the same
  // number of pixels.
  if (!bare.Create(window.surface.d2dFactory.Get(), wr.right, wr.bottom, window.dpi)) return 1;
  const ui::TextStyles& styles = host.textStyles;
  IDWriteTextFormat* subtitle = styles.Format(ui::TextStyle::Subtitle);
  IDWriteTextFormat* caption = styles.Format(ui::TextStyle::Caption);
  IDWriteTextFormat* body = styles.Format(ui::TextStyle::Body);
  IDWriteTextFormat* label = styles.Format(ui::TextStyle::Label);
  const theme::Palette& pal = theme::palette;
  const ui::Rect all = host.clientRect;

  // The dialog fading in: every tick repaints the whole window (the layer
  // covers it). The clock is held at the fade's middle so every frame draws
  // the card half-faded.
  std::vector<double> dialog;
  for (int r = 0; r < runs; ++r) {
    // Each run owns a 1000 ms slot: run 2 opens at 2000, is timed at 2090 and settles at 2500,
    // before run 3 opens at 3000.
    ui::setTestClock(1000.0 * r);
    ui::DialogOptions d;
    d.title = L"删除设备“办公室电脑”？";
    d.message = L"删除后，该设备将从设备列表中移除，保存的密码也会一并删除。";
    ui::Dialog* dlg = host.ShowDialog(std::move(d));
    ui::setTestClock(1000.0 * r + 90);
    dialog.push_back(tick(window.hwnd));
    dlg->Close(false);
    ui::setTestClock(1000.0 * r + 500);
    // Untimed: moves the closing on and paints it, so that work stays out of the next sample.
    tick(window.hwnd);
  }
  ui::Rect card{440, 300, 840, 460};
  ui::ComPtr<ID2D1Bitmap> shadow;
  {
    // The 400 x 160 card plus margins of 28 left and right, 20 above and 36 below gives 456 x 216.
    // Every pixel is black with alpha 48 of 255; zero colour keeps it valid as premultiplied.
    std::vector<uint32_t> px(456u * 216u, 0x30000000);
    const D2D1_BITMAP_PROPERTIES props =
        D2D1::BitmapProperties(D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED));
    bare.target->CreateBitmap(D2D1::SizeU(456, 216), px.data(), 456 * 4, &props, shadow.GetAddressOf());
  }
  std::vector<double> dialogBare;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    bare.target->BeginDraw();
    bare.Fill(all, pal.windowBackground);
    bare.Cards(cards, all, subtitle, caption);
    // Everything up to PopLayer is blended as one group at half opacity, matching the held fade.
    // The pop must come before EndDraw, or the frame ends in an error.
    bare.target->PushLayer(D2D1::LayerParameters(D2D1::InfiniteRect(), nullptr, D2D1_ANTIALIAS_MODE_PER_PRIMITIVE,
                                                 D2D1::IdentityMatrix(), 0.5f),
                           nullptr);
    bare.Fill(all, pal.scrim);
    const D2D1_RECT_F sr = D2D1::RectF(card.left - 28, card.top - 20, card.right + 28, card.bottom + 36);
    bare.target->DrawBitmap(shadow.Get(), &sr);
    bare.Fill(card, pal.surface, 12);
    bare.Outline(card, pal.border, 12);
    bare.Text(L"删除设备“办公室电脑”？", subtitle, {card.left + 22, card.top + 22, card.right - 22, card.top + 44},
              pal.text);
    bare.Text(L"删除后，该设备将从设备列表中移除，保存的密码也会一并删除。", body,
              {card.left + 22, card.top + 50, card.right - 22, card.top + 90}, pal.textSecondary);
    for (int b = 0; b < 2; ++b) {
      // Laid out from the right edge: button 0 spans x 754 to 818, button 1 spans 682 to 746,
      // leaving a gap of 8. Both run from y 404 to 438.
      const ui::Rect br{card.right - 22 - 64 - b * 72.0f, card.bottom - 56, card.right - 22 - b * 72.0f,
                        card.bottom - 22};
      bare.Fill(br, b == 0 ? pal.accent : pal.surface, 6);
      bare.Outline(br, b == 0 ? pal.accent : pal.border, 6);
      bare.Text(b == 0 ? L"确定" : L"取消", label, br.Inflate(-20), b == 0 ? pal.onAccent : pal.text);
    }
    bare.target->PopLayer();
    bare.target->EndDraw();
    // Read after EndDraw, because Direct2D batches calls and EndDraw flushes them.
    dialogBare.push_back(ms_since(t0));
  }

  // Three toasts sliding in, half-way.
  std::vector<double> toasts;
  for (int r = 0; r < runs; ++r) {
    // Starts well past the dialog times, which end at 19500 with the default 20 runs, and leaves
    // 10000 ms between runs.
    ui::setTestClock(100000.0 + 10000.0 * r);
    host.ShowToast(3, L"已复制设备代码");
    host.ShowToast(4, L"网络较慢，画质已自动降低");
    host.ShowToast(2, L"新版本 1.0.0 已下载");
    ui::setTestClock(100000.0 + 10000.0 * r + 90);
    toasts.push_back(tick(window.hwnd));
    host.SetToastsSuppressed(true);
    host.SetToastsSuppressed(false);
    // Paints whatever the suppression toggle invalidated, outside the timing, so it does not add
    // to the next tick.
    UpdateWindow(window.hwnd);
  }
  const ui::Rect stack = host.toastStack->bounds;
  std::vector<double> toastsBare;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    bare.target->BeginDraw();
    const ui::Rect dirty = stack.Inflate(21);
    // Confines the background and cards to the area around the stack, where the dialog loop
    // redraws the whole client area.
    bare.target->PushAxisAlignedClip(dirty.ToD2D(), D2D1_ANTIALIAS_MODE_ALIASED);
    bare.Fill(dirty, pal.windowBackground);
    bare.Cards(cards, dirty, subtitle, caption);
    for (int t = 0; t < 3; ++t) {
      // Toasts are 220 x 42 with tops at 16, 68 and 120, shifted 3 to the right for the slide.
      const ui::Rect c{stack.right - 220 + 3, 16.0f + t * 52, stack.right + 3, 16.0f + t * 52 + 42};
      const D2D1_RECT_F sr = D2D1::RectF(c.left - 16, c.top - 12, c.right + 16, c.bottom + 20);
      // The dialog's shadow bitmap is reused, scaled from 456 x 216 to 252 x 74.
      bare.target->DrawBitmap(shadow.Get(), &sr, 0.875f);
      bare.Fill(c, pal.surface, 10);
      bare.Outline(c, pal.border, 10);
      // An 18 x 18 square with corner radius 9 is a full disc, standing in for the toast's icon.
      bare.Fill({c.left + 16, c.top + 12, c.left + 34, c.top + 30}, pal.success, 9);
      bare.Text(L"已复制设备代码", body, {c.left + 44, c.top + 12, c.right - 16, c.bottom - 12}, pal.text);
    }
    bare.target->PopAxisAlignedClip();
    bare.target->EndDraw();
    toastsBare.push_back(ms_since(t0));
  }
  ui::clearTestClock();

  // Opening a 30-row menu: the rows are measured and the menu placed.
  std::vector<ui::MenuItem> rows;
  for (int i = 0; i < 30; ++i) rows.emplace_back(L"菜单项 " + std::to_wstring(i) + L" · 远程控制", i % 7 == 0, nullptr);
  std::vector<double> menu;
  for (int r = 0; r < runs; ++r) {
    // Copied before the clock starts: ShowMenu is handed the vector by move, while rows is still
    // needed by later runs and the bare loop.
    std::vector<ui::MenuItem> copy = rows;
    const auto t0 = Clock::now();
    ui::Menu* m = host.ShowMenu(std::move(copy), 200, 100, nullptr, false);
    // Covers ShowMenu alone; closing the menu and the tick after it are not counted.
    menu.push_back(ms_since(t0));
    m->Close();
    tick(window.hwnd);
  }
  std::vector<double> menuBare;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    float widest = 0;
    for (const ui::MenuItem& item : rows) {
      ui::ComPtr<IDWriteTextLayout> layout;
      // The huge limits of 1e7 keep a row from wrapping, so the metrics give its single-line
      // width.
      styles.Factory()->CreateTextLayout(item.text.data(), static_cast<UINT32>(item.text.size()), body, 1e7f, 1e7f,
                                         layout.GetAddressOf());
      DWRITE_TEXT_METRICS m{};
      layout->GetMetrics(&m);
      widest = std::max(widest, std::ceil(m.widthIncludingTrailingWhitespace));
    }
    // Adding widest times 0 leaves the time unchanged but keeps the measured widths in use.
    menuBare.push_back(ms_since(t0) + widest * 0);
  }

  // Ratios divide one median by the other, not run by run: 3.0 ms against 2.0 ms prints 1.50, and
  // above 1 means the kit took longer.
  std::printf("ui_layers: dialog fade tick %.2f ms, bare %.2f ms, ratio %.2f\n", median(dialog), median(dialogBare),
              median(dialog) / median(dialogBare));
  std::printf("ui_layers: toasts slide tick %.2f ms, bare %.2f ms, ratio %.2f\n", median(toasts), median(toastsBare),
              median(toasts) / median(toastsBare));
  std::printf("ui_layers: open a 30-row menu %.3f ms, bare measuring %.3f ms, ratio %.2f\n", median(menu),
              median(menuBare), median(menu) / median(menuBare));
  return 0;
}
