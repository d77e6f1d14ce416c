/*
 * Shows a small text tip next to an anchor rectangle given in screen coordinates, without taking
 * focus or mouse clicks. The window is created on the first showAt and reused afterwards. Each
 * showing moves it to the anchor's monitor, gives the body its text, measures, sizes the window
 * and then places it, and that order matters because pixel size depends on the monitor's DPI.
 * Measure builds the text layout that Paint later draws.
 */
#include "app/kit/TipPopup.h"

#include <dwmapi.h>

#include <algorithm>
#include <cmath>

#include "app/kit/PopupPanel.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr float kTipMaxTextHeightDip = 10000;
constexpr float kTipPadXDip = 8;
constexpr float kTipPadYDip = 5;
constexpr float kTipInitialWidthDip = 120;
constexpr float kTipInitialHeightDip = 28;

}  // namespace

TipPopup::Body::~Body() = default;

ui::Size TipPopup::Body::Measure(const ui::LayoutContext& context, float) {
  if (!context.styles) return {0, 0};
  // The layout is cached, so whoever changes text must reset it first, as showAt does.
  if (!layout) {
    layout = context.styles->CreateLayout(text, ui::TextStyle::Caption, kTipMaxTextWidthDip, kTipMaxTextHeightDip, true);
  }
  DWRITE_TEXT_METRICS m{};
  if (!layout || FAILED(layout->GetMetrics(&m))) return {0, 0};
  const float textWidth = std::ceil(m.widthIncludingTrailingWhitespace) + 1;
  // Narrows the layout from the maximum to the text's own width. A measured 83.4 becomes 85, and
  // the padding makes the tip 101 wide.
  layout->SetMaxWidth(textWidth);
  return {textWidth + 2 * kTipPadXDip, std::ceil(m.height) + 2 * kTipPadYDip};
}

void TipPopup::Body::Paint(ui::Painter& painter) {
  if (!layout) return;
  theme::current();
  painter.DrawTextLayout(layout.Get(), {kTipPadXDip, kTipPadYDip}, theme::palette.text);
}

std::unique_ptr<ui::Widget> TipPopup::CreateContent(ui::Host&) {
  auto made = std::make_unique<Body>();
  // The returned pointer carries the ownership; body is a plain pointer kept for updating the
  // text.
  body = made.get();
  return made;
}

bool TipPopup::HandleMessage(UINT message, WPARAM, LPARAM, LRESULT& result) {
  if (message != WM_NCHITTEST) return false;
  // Clicks go to whatever lies under the tip.
  result = HTTRANSPARENT;
  return true;
}

ui::Color TipPopup::BackgroundColor() const {
  theme::current();
  return theme::palette.raisedSurface;
}

bool TipPopup::showAt(HWND ownerWindow, const std::wstring& tipText, const RECT& anchor) {
  if (tipText.empty()) return false;
  // ownerWindow matters just for the call that creates the window; later calls reuse the window as
  // it is.
  if (!hwnd) {
    ui::WindowOptions o;
    o.className = kTipWindowClass;
    o.width = static_cast<int>(kTipInitialWidthDip);
    o.height = static_cast<int>(kTipInitialHeightDip);
    o.resizable = false;
    o.maximizable = false;
    o.minimizable = false;
    o.toolWindow = true;
    o.noActivate = true;
    o.owner = ownerWindow;
    if (!Create(o)) return false;
    const DWORD corners = kDwmCornerRoundSmall;
    DwmSetWindowAttribute(hwnd, kDwmWindowCornerPreference, &corners, sizeof corners);
  }
  if (!body || !host) return false;
  const RECT work = popupWorkArea(anchor);
  // On the anchor's monitor first, so that the size below is in its DPI.
  SetWindowPos(hwnd, nullptr, anchor.left, anchor.bottom, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  body->text = tipText;
  body->layout.Reset();
  body->Invalidate();
  const ui::Size size = body->Measure(host->layoutContext, kTipMaxTextWidthDip);
  if (size.width <= 0) return false;
  SetSize(size.width, size.height);

  RECT r{};
  GetWindowRect(hwnd, &r);
  const long w = r.right - r.left;
  const long h = r.bottom - r.top;
  const float s = scale > 0 ? scale : 1.0f;
  const long gap = std::lround(kPopupGapDip * s);
  const long margin = std::lround(kTipMarginDip * s);
  long x = (static_cast<long>(anchor.left) + anchor.right - w) / 2;
  long y = anchor.bottom + gap;
  // Moves above the anchor if the tip would pass the bottom and fits above; otherwise it stays
  // below. With a gap of 4, an anchor from 1000 to 1030, a height of 30 and a work area ending at
  // 1040, y goes from 1034 to 966.
  if (y + h > work.bottom && anchor.top - gap - h >= work.top) y = anchor.top - gap - h;
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires. A tip too wide for the work area starts at the left margin.
  x = std::clamp(x, work.left + margin, std::max(work.left + margin, work.right - margin - w));
  SetWindowPos(hwnd, HWND_TOP, static_cast<int>(x), static_cast<int>(y), 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
  ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  body->Invalidate();
  return true;
}

}  // namespace kelvaron
