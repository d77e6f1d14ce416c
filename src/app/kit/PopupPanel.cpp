/*
 * Creates a tool window once, fits it to its content and puts it beside an anchor rectangle.
 * create must succeed before showAt or place has any effect; showAt stores the anchor, which later
 * calls of place use again. Sizes are worked out in DIPs and positions in screen pixels, with the
 * window's scale converting between them. Escape, close requests and lost activation all end in
 * hideIfOwnerHidden.
 */
#include "app/kit/PopupPanel.h"

#include <algorithm>
#include <cmath>

#include "app/shell/Monitors.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {

RECT popupWorkArea(const RECT& anchor) {
  RECT work{};
  HMONITOR monitor = monitors().from_rect(anchor, MONITOR_DEFAULTTONEAREST);
  if (monitor && monitors().work_area(monitor, &work)) return work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  return work;
}

bool PopupPanel::create(HWND ownerWindow) {
  if (hwnd) return true;
  ui::WindowOptions o;
  o.className = className.c_str();
  o.width = static_cast<int>(preferredWidth);
  o.height = static_cast<int>(kPopupInitialHeightDip);
  o.resizable = false;
  o.maximizable = false;
  o.minimizable = false;
  o.toolWindow = true;
  o.noActivate = mode == 1;
  o.owner = ownerWindow;
  Create(o);
  return hwnd != nullptr;
}

void PopupPanel::showAt(const RECT& anchor) {
  if (!hwnd) return;
  anchorRect = anchor;
  // Done before the window is shown, so that it does not appear at its old place first.
  place();
  if (mode == 0) {
    ShowWindow(hwnd, SW_SHOW);
    SetForegroundWindow(hwnd);
  } else {
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  }
  onShown();
}

void PopupPanel::place() {
  if (!hwnd) return;
  const RECT work = popupWorkArea(anchorRect);
  const float s = scale > 0 ? scale : 1.0f;
  const float maxHeight = std::max(static_cast<float>(work.bottom - work.top) / s, kPopupMinDip);
  // The preferred width, unless the work area is too narrow: 1920 pixels at scale 1.5 leave 1280 -
  // 12 = 1268 DIPs, so a preferred 360 stays 360.
  const float width =
      std::min(std::max(static_cast<float>(work.right - work.left) / s - kPopupEdgeDip, kPopupMinDip), preferredWidth);
  // Must precede Measure, since a subclass may change its content here.
  prepareLayout(width, maxHeight);
  float height = kPopupMinDip;
  if (host && host->root) height = host->root->Measure(host->layoutContext, width).height;
  SetSize(width, std::min(height, maxHeight));

  RECT r{};
  // Reads the size back in pixels after SetSize, because the placement below needs the window's
  // real extent.
  GetWindowRect(hwnd, &r);
  const long w = r.right - r.left;
  const long h = r.bottom - r.top;
  const long gap = std::lround(kPopupGapDip * s);
  // The panel's right edge lines up with the anchor's.
  long x = anchorRect.right - w;
  long y = anchorRect.bottom + gap;
  // Below the anchor unless it runs off the bottom and fits above.
  if (y + h > work.bottom && anchorRect.top - gap - h >= work.top) y = anchorRect.top - gap - h;
  // The inner max keeps the upper bound from dropping below the lower one, which std::clamp does
  // not allow. A panel too wide for the work area therefore starts at the left gap.
  x = std::clamp(x, work.left + gap, std::max(work.left + gap, work.right - gap - w));
  y = std::clamp<long>(y, work.top, std::max<long>(work.top, work.bottom - h));
  SetWindowPos(hwnd, nullptr, static_cast<int>(x), static_cast<int>(y), 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Hides the panel whatever the owner's state; the owner only matters for where the activation
// goes.
void PopupPanel::hideIfOwnerHidden() {
  if (!hwnd || !IsWindowVisible(hwnd)) return;
  // Comes before the hide, as Windows would otherwise choose the next active window itself. A
  // panel that is not active leaves the activation alone.
  if (owner && IsWindowVisible(owner) && GetActiveWindow() == hwnd) SetActiveWindow(owner);
  ShowWindow(hwnd, SW_HIDE);
  lastHidden = GetTickCount64();
}

bool PopupPanel::HandleMessage(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
  switch (message) {
    case WM_NCHITTEST:
      // No dragging or resizing by the frame.
      result = HTCLIENT;
      return true;
    case WM_KEYDOWN:
      if (wParam != VK_ESCAPE) return false;
      hideIfOwnerHidden();
      result = 0;
      return true;
    case WM_ACTIVATE:
      // Decided a turn later: a click that re-activates the panel at once
      // (its own button, say) leaves it open.
      if (mode == 0 && LOWORD(wParam) == WA_INACTIVE) PostMessageW(hwnd, kPopupRecheckMessage, 0, 0);
      return false;
    case kPopupRecheckMessage:
      // Hiding an active panel can itself post this message; the visibility test in
      // hideIfOwnerHidden then makes the second call do nothing and keeps lastHidden.
      if (GetActiveWindow() != hwnd) hideIfOwnerHidden();
      result = 0;
      return true;
    default:
      return false;
  }
}

void PopupPanel::OnCloseRequested() { hideIfOwnerHidden(); }

ui::Color PopupPanel::BackgroundColor() const {
  theme::current();
  return theme::palette.surface;
}

void PopupPanel::prepareLayout(float, float) {}
void PopupPanel::onShown() {}

}  // namespace kelvaron
