// The float bar: its window, its row and the session switch.
#include "app/session/FloatBar.h"

#include <dwmapi.h>

#include <algorithm>
#include <cmath>

#include "app/kit/Buttons.h"
#include "app/kit/Icons.h"
#include "app/kit/TipPopup.h"
#include "app/session/BarTools.h"
#include "app/session/SessionTabs.h"
#include "app/shell/Monitors.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

// The fixed part of the row in DIPs: margins, gaps and the four buttons, without the switch and
// the tools. It must equal the sum of the steps in Row::Layout; if the two differ by more than its
// tolerance, each layout asks for another placement and the bar never settles.
constexpr float kRowFixed = 175;  // 8 + 32 + 9 + 9 + 9 + 32 + 2 + 32 + 2 + 32 + 8
constexpr float kButton = 32;
constexpr float kButtonHeight = 28;
constexpr float kSwitchTitleMax = 230;
constexpr float kMonitorMargin = 32;

// Unwrapped width of the text, or 0 without text styles or text, so the widths built on it stay
// usable before styles exist.
float float_body_width(const ui::LayoutContext& c, const std::wstring& text) {
  return c.styles && !text.empty() ? c.styles->Measure(text, ui::TextStyle::Body, 1e6f, false).width : 0;
}

// The parent takes ownership of the tool; the returned pointer only gives access to it.
IconTool* make_tool(ui::Widget* parent, int icon, int style) {
  IconTool* t = parent->Add(std::make_unique<IconTool>(static_cast<Icon>(icon), style, kButton));
  t->height = kButtonHeight;
  return t;
}

// DIPs to whole pixels, rounded to nearest: 175 DIPs at scale 1.5 are 262.5, which gives 263.
long px(float dip, float scale) { return std::lround(dip * scale); }

}  // namespace

// ---- SessionSwitch

float SessionSwitch::counterWidth(const ui::LayoutContext& c) const {
  // Mirrors the offsets in Paint: 30 up to the counter, its width plus 1 against rounding, then 20
  // for the chevron side. A counter 20 wide makes 71. Without a counter, 32 holds the 16 DIP icon
  // with 8 on either side.
  return counter.empty() ? 32 : float_body_width(c, counter) + 1 + 6 + 4 + 8 + 32;
}

float SessionSwitch::fullWidth(const ui::LayoutContext& c) const {
  return counterWidth(c) + 6 + std::min(float_body_width(c, title) + 1, kSwitchTitleMax);
}

// Takes the form that Row::fit last chose, so fit has to run before the row is laid out.
ui::Size SessionSwitch::Measure(const ui::LayoutContext& c, float available) {
  return {std::min(available, compact ? counterWidth(c) : fullWidth(c)), kButtonHeight};
}

void SessionSwitch::set(const std::wstring& titleText, int index, int sessions, bool othersHaveUnread) {
  // The index counts from 0, so index 1 of 3 sessions reads "2/3". A single session leaves the
  // counter empty, which also turns off the click, the hover fill and the chevron.
  const std::wstring newCounter = sessions >= 2 ? std::to_wstring(index + 1) + L"/" + std::to_wstring(sessions) : L"";
  if (titleText == title && newCounter == counter && othersHaveUnread == othersUnread) return;
  // Only the title and the counter affect the width; a changed unread dot needs no more than a
  // repaint.
  const bool relayout = titleText != title || newCounter != counter;
  title = titleText;
  counter = newCounter;
  othersUnread = othersHaveUnread;
  // In the compact form the title is not painted, so the tooltip is where it can still be read.
  tooltip = othersUnread && !counter.empty() ? format_text(utf8_to_wide("%1 · 其他会话有新消息"), {title}) : title;
  if (relayout) {
    MarkLayoutDirty();
  } else {
    Invalidate();
  }
}

void SessionSwitch::OnMouseUp(const ui::MouseEvent& e) {
  // A release outside the widget cancels the click; the right and bottom edges already count as
  // outside.
  if (e.button != 0 || counter.empty() || e.x < 0 || e.y < 0 || e.x >= Width() || e.y >= Height()) return;
  if (auto f = onClick) f();
}

void SessionSwitch::Paint(ui::Painter& painter) {
  theme::current();
  const auto& pal = theme::palette;
  const float w = Width();
  const float mid = Height() / 2;
  if (hovered && !counter.empty()) painter.FillRoundRect({0, 0, w, Height()}, 8, pal.text.WithAlpha(pressed ? 0.12f : 0.08f));
  drawIcon(painter, static_cast<Icon>(24), {16, mid}, 16, pal.text);
  if (othersUnread) painter.FillCircle({23, mid - 7}, 3.5f, pal.danger);
  float right = w - 8;
  if (!counter.empty()) {
    painter.DrawChevron({w - 12, mid + 0.5f}, 3, 0, pal.textSecondary, 1.3f);
    const float cw = painter.styles() ? painter.styles()->Measure(counter, ui::TextStyle::Body, 1e6f, false).width : 0;
    painter.DrawText(counter, ui::TextStyle::Body, {w - 20 - cw - 1, 0, w - 20, Height()}, pal.textSecondary, 2, 1);
    // The title ends 6 DIPs before the counter. With a counter 20 wide and a title 100 wide the
    // full width is 178, so the title gets 30 to 131: its own width plus 1.
    right = w - 20 - (cw + 1) - 6;
  }
  if (!compact && right > 34) paintSessionTitle(painter, title, {30, 0, right, Height()}, pal.text);
}

// ---- Row

FloatBar::Row::Row() {
  pin = make_tool(this, 79, IconTool::Toolbar);
  pin->iconSize = 15;
  switcher = Add(std::make_unique<SessionSwitch>());
  tools = Add(std::make_unique<BarTools>(true));
  exitFullscreen = make_tool(this, 42, IconTool::Toolbar);
  minimize = make_tool(this, 66, IconTool::TitleBar);
  minimize->tooltip = utf8_to_wide("最小化");
  close = make_tool(this, 22, IconTool::TitleClose);
  close->tooltip = utf8_to_wide("关闭");
}

ui::Size FloatBar::Row::Measure(const ui::LayoutContext&, float available) { return {available, kFloatBarHeight}; }

// Gives up space in a fixed order: first the tools collapse by up to visibleCaps() levels to keep
// the title, then the switch goes compact, then the tools collapse further up to their highest
// level. With room 600 and a full switch of 178, the title stays if the tools fit in 247. The
// result can still exceed the room when the last level is too wide.
float FloatBar::Row::fit(const ui::LayoutContext& c, float x) {
  int k = 0;
  const float full = switcher->fullWidth(c);
  const int caps = tools->visibleCaps();
  while (k < caps && x < tools->widthFor(k) + full + kRowFixed) ++k;
  const bool compact = x < full + kRowFixed + tools->widthFor(k);
  const bool changed = compact != switcher->compact;
  switcher->compact = compact;
  const float sw = compact ? switcher->counterWidth(c) : full;
  while (k < tools->highestLevel() && x < sw + kRowFixed + tools->widthFor(k)) ++k;
  tools->setCollapse(k);
  collapse = k;
  if (changed) switcher->Invalidate();
  return sw + kRowFixed + tools->widthFor(k);
}

void FloatBar::Row::Layout(const ui::LayoutContext& c) {
  // The handle is narrower than the row, so going on would report a wrong width and ask for a
  // needless placement.
  if (collapsed) return;
  const float top = (Height() - kButtonHeight) / 2;
  float x = 8;
  const auto put = [&](ui::Widget* w, float width) {
    w->bounds = {x, top, x + width, top + kButtonHeight};
    w->Layout(c);
    x += width;
  };
  put(pin, kButton);
  // Each separator sits 4 DIPs into its 9 DIP gap: the pin ends at 40, the line is at 44 and the
  // switch starts at 49.
  separators[0] = x + 4;
  x += 9;
  put(switcher, switcher->Measure(c, 1e6f).width);
  separators[1] = x + 4;
  x += 9;
  put(tools, tools->widthFor(collapse));
  separators[2] = x + 4;
  x += 9;
  put(exitFullscreen, kButton);
  x += 2;
  put(minimize, kButton);
  x += 2;
  put(close, kButton);
  // A change of content (a longer title, a cap turning on) asks for a new
  // placement of the window.
  if (onWidthChanged && std::fabs(x + 8 - Width()) > 1.5f) onWidthChanged(x + 8);
}

void FloatBar::Row::Paint(ui::Painter& painter) {
  theme::current();
  const auto& pal = theme::palette;
  const float w = Width();
  const float mid = Height() / 2;
  if (collapsed) {
    // On the 64 DIP handle the grip line is 24 wide, from 20 to 44.
    const float hw = std::min(w - 16, 24.0f);
    painter.FillRoundRect({(w - hw) / 2, mid - 1, (w + hw) / 2, mid + 1}, 1, pal.borderStrong);
    return;
  }
  for (float s : separators) {
    // Negative means that no layout has set the positions yet.
    if (s < 0) continue;
    const float x = painter.SnapX(s);
    painter.FillRect({x, mid - 8, x + painter.PixelWidth(1), mid + 8}, pal.border);
  }
}

// ---- FloatBar

FloatBar::FloatBar(HWND sessionWindow) : ownerWindow(sessionWindow) {}

// Destroying the window here, while the object is still a FloatBar, lets messages sent during
// DestroyWindow reach this class's overrides.
FloatBar::~FloatBar() {
  if (hwnd) DestroyWindow(hwnd);
}

bool FloatBar::open() {
  ui::WindowOptions o;
  o.className = kFloatBarClass;
  // Only a starting size; place() sets the real one in pixels.
  o.width = static_cast<int>(kFloatHandleWidth);
  o.height = static_cast<int>(kFloatBarHeight);
  o.resizable = false;
  o.maximizable = false;
  o.minimizable = false;
  o.toolWindow = true;
  o.topmost = false;
  o.noActivate = true;
  o.owner = ownerWindow;
  if (!Create(o)) {
    LOG_WARN("float bar: the window cannot be created (error %lu)", GetLastError());
    return false;
  }
  const DWORD corners = kDwmCornerRoundSmall;
  // The result is ignored: where the system does not know the attribute, the corners just keep
  // their default shape.
  DwmSetWindowAttribute(hwnd, kDwmWindowCornerPreference, &corners, sizeof corners);
  return true;
}

std::unique_ptr<ui::Widget> FloatBar::CreateContent(ui::Host&) {
  auto content = std::make_unique<Row>();
  row = content.get();
  // The handlers run a copy of the callback, so one that replaces or clears the member does not
  // destroy the function it is running in.
  row->pin->onClick = [this] {
    if (auto f = onPin) f();
  };
  row->switcher->onClick = [this] {
    if (auto f = onSwitch) f();
  };
  row->exitFullscreen->onClick = [this] {
    if (auto f = onExitFullscreen) f();
  };
  row->minimize->onClick = [this] {
    if (auto f = onMinimize) f();
  };
  row->close->onClick = [this] {
    if (auto f = onClose) f();
  };
  // Called from inside Row::Layout, so the placement is posted rather than done while the layout
  // is still running. The flag merges several requests into one message.
  row->onWidthChanged = [this](float) {
    if (relayoutPending || !hwnd) return;
    relayoutPending = true;
    PostMessageW(hwnd, kFloatBarRelayoutMessage, 0, 0);
  };
  return content;
}

ui::Color FloatBar::BackgroundColor() const {
  theme::current();
  return theme::palette.surface;
}

bool FloatBar::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  (void)wParam;
  switch (message) {
    case WM_GETMINMAXINFO: {
      // The collapsed handle is smaller than the system's smallest window.
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      info->ptMinTrackSize = POINT{1, 1};
      result = 0;
      return true;
    }
    case WM_NCHITTEST:
      // The bar is neither dragged nor resized.
      result = HTCLIENT;
      return true;
    case WM_MOUSEMOVE:
      // Reported on every move over the handle until place() expands the bar, so the receiver has
      // to cope with repeats.
      if (!expanded) {
        if (auto f = onHover) f();
      }
      return false;
    case WM_LBUTTONDOWN:
      // The bar is created not to take activation, so a press on it brings the session window to
      // the front explicitly.
      if (ownerWindow && GetForegroundWindow() != ownerWindow) SetForegroundWindow(ownerWindow);
      return false;
    case kFloatBarRelayoutMessage:
      // Cleared before placing, so that a layout which place() causes can post a new request.
      relayoutPending = false;
      if (shown()) place(expanded);
      result = 0;
      return true;
    default:
      return false;
  }
}

void FloatBar::place(bool expand) {
  if (!hwnd || !row || !host) return;
  const HMONITOR monitor = monitors().from_window(ownerWindow, MONITOR_DEFAULTTONEAREST);
  RECT area{};
  // Without a monitor rectangle nothing has been changed yet, and the bar keeps its state and
  // position.
  if (!monitors().monitor_rect(monitor, &area)) return;
  const long centreX = (area.left + area.right) / 2;
  if (monitors().from_window(hwnd, MONITOR_DEFAULTTONEAREST) != monitor) {
    // On the session window's monitor first, so that the sizes below use its DPI.
    SetWindowPos(hwnd, nullptr, centreX, area.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  expanded = expand;
  row->collapsed = !expand;
  for (auto& child : row->children) {
    if (child->visible != expand) child->SetVisible(expand);
  }
  row->Invalidate();
  // The monitor's width in DIPs less the margin: 1920 pixels at scale 1.5 leave 1280 - 32 = 1248.
  const float room = std::max(kFloatHandleWidth, static_cast<float>(area.right - area.left) / scale - kMonitorMargin);
  // Fitted for the handle too, so expandedRect() knows the expanded width while the bar is
  // collapsed.
  rowWidth = row->fit(host->layoutContext, room);
  const long w = px(expand ? rowWidth : kFloatHandleWidth, scale);
  const long h = px(expand ? kFloatBarHeight : kFloatHandleHeight, scale);
  SetWindowPos(hwnd, nullptr, centreX - w / 2, area.top, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
  if (!IsWindowVisible(hwnd)) ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  // Needed even when the window size stays the same, since fit() may have changed the tools or the
  // switch's form.
  row->MarkLayoutDirty();
  InvalidateRect(hwnd, nullptr, FALSE);
}

RECT FloatBar::expandedRect() const {
  if (!hwnd) return RECT{};
  RECT area{};
  if (!monitors().monitor_rect(monitors().from_window(ownerWindow, MONITOR_DEFAULTTONEAREST), &area)) return RECT{};
  // Before the first placement rowWidth is 0, and the handle's width stands in for it.
  const long w = px(std::max(kFloatHandleWidth, rowWidth), scale);
  const long h = px(kFloatBarHeight, scale);
  const long left = (area.left + area.right) / 2 - w / 2;
  return RECT{left, area.top, left + w, area.top + h};
}

}  // namespace kelvaron
