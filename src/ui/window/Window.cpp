/*
 * Creates the Win32 window, keeps its scale, sizes and brush in step with DPI and theme, and draws
 * it. Paint messages and snapshots share PaintPass, which always draws into the surface member, so
 * a snapshot swaps another Surface in for the length of the pass. Live windows are listed in a
 * registry under a mutex. Broadcasts and batch snapshots work on a copy of that list, so no lock
 * is held while windows run their own code, and each entry is looked up again before its window is
 * used directly.
 */
#include "ui/window/Window.h"

#include <dwmapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/base/Log.h"
#include "core/signal/UiThreadCheck.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Widget.h"
#include "ui/window/SnapshotReuse.h"

namespace ui {
namespace {

constexpr DWORD kBaseStyle = WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME;  // 0x02CC0000
constexpr DWORD kDwmBorderColor = 34;  // DWMWA_BORDER_COLOR, missing from MinGW's dwmapi.h
constexpr int kClassNameChars = 80;

struct Registry {
  std::mutex mutex;
  std::vector<WindowEntry> entries;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: windows may outlive static destruction
  return *r;
}

// The monitor a window opens on: the reference window's, or without one the
// monitor under the pointer.
bool MonitorNear(HWND reference, MONITORINFO* info) {
  HMONITOR monitor;
  if (reference) {
    monitor = MonitorFromWindow(reference, MONITOR_DEFAULTTONEAREST);
  } else {
    POINT cursor{};
    GetCursorPos(&cursor);
    monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST);
  }
  info->cbSize = sizeof(*info);
  return GetMonitorInfoW(monitor, info);
}

}  // namespace

// Adding 0.5 before the cast rounds to nearest: 0.5 becomes 128. Red goes in the low byte, so (1,
// 0.5, 0) gives 0x000080FF.
COLORREF ToColorRef(const Color& c) {
  auto ch = [](float v) { return static_cast<COLORREF>(static_cast<int>(v * 255 + 0.5f)) & 0xFF; };
  return ch(c.r) | (ch(c.g) << 8) | (ch(c.b) << 16);
}

Window::Window() = default;

Window::~Window() {
  if (host) host->SetTooltipHandlers(nullptr, nullptr);
  // DestroyWindow sends its messages before it returns, so the Host is released only afterwards.
  // The subclass part is already gone, so virtual calls made from here on reach this class's
  // versions.
  if (hwnd) DestroyWindow(hwnd);
  ReleaseHost();
  UnregisterWindow(this);
  if (backgroundBrush) {
    DeleteObject(backgroundBrush);
    backgroundBrush = nullptr;
  }
}

void Window::RegisterWindow(Window* window, HWND h) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The calling thread is recorded as the owner, so this has to run on the window's own thread.
  r.entries.push_back({window, h, GetCurrentThreadId()});
}

void Window::UnregisterWindow(Window* window) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.entries.erase(std::remove_if(r.entries.begin(), r.entries.end(),
                                 [window](const WindowEntry& e) { return e.window == window; }),
                  r.entries.end());
}

std::vector<WindowEntry> Window::RegisteredWindows() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.entries;
}

// Both handle and thread must match, so asking with another thread's id gives null even for a live
// window.
Window* Window::Lookup(HWND h, DWORD threadId) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const WindowEntry& e : r.entries) {
    if (e.hwnd == h && e.threadId == threadId) return e.window;
  }
  return nullptr;
}

UINT Window::RefreshThemeMessage() {
  static std::once_flag once;
  static UINT message = 0;
  // Windows returns the same number for the same string, and call_once covers first calls arriving
  // from several threads.
  std::call_once(once, [] { message = RegisterWindowMessageW(kRefreshThemeMessage); });
  return message;
}

void Window::ReleaseHost() {
  // The member is already null when Release runs, so code reached from there sees a window without
  // a Host. Release is used instead of delete because a HostRef may still hold the object.
  Host* h = host.release();
  Host::Release(h);
}

bool Window::HandleMessage(UINT, WPARAM, LPARAM, LRESULT&) { return false; }

void Window::OnCloseRequested() {
  if (hwnd) DestroyWindow(hwnd);
}

void Window::OnDestroyed() {}
void Window::OnResized() {}
void Window::OnDpiChanged() {}
void Window::OnActivated(bool) {}

void Window::PaintBackground(Painter& painter, const Rect& dirty) { painter.FillRect(dirty, BackgroundColor()); }

Color Window::BackgroundColor() const {
  theme::current();
  return theme::palette.windowBackground;
}

bool Window::Create(const WindowOptions& o) {
  kelvaron::assert_ui_thread();
  className = o.className ? o.className : kDefaultWindowClass;
  title = o.title;
  width = o.width;
  height = o.height;
  minWidth = o.minWidth;
  minHeight = o.minHeight;
  resizable = o.resizable;
  maximizable = o.maximizable;
  minimizable = o.minimizable;
  toolWindow = o.toolWindow;
  topmost = o.topmost;
  noActivate = o.noActivate;
  owner = o.owner;
  icon = o.icon;
  surface.gdiPresent = o.gdiPresent;
  // This comes before the class and the window are made, so a failure leaves no window behind.
  if (!surface.Init()) return false;

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof(existing);
  // The class is registered once per name, and later windows reuse it together with the icon of
  // the first.
  if (!GetClassInfoExW(instance, className.c_str(), &existing)) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
    wc.lpfnWndProc = StaticWndProc;
    wc.hInstance = instance;
    wc.hIcon = icon;
    wc.hIconSm = icon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = className.c_str();
    if (!RegisterClassExW(&wc)) {
      LOG_ERROR("ui: RegisterClassExW failed: %lu", GetLastError());
      return false;
    }
  }

  DWORD style = kBaseStyle;
  if (minimizable) style |= WS_MINIMIZEBOX;
  if (resizable && maximizable) style |= WS_MAXIMIZEBOX;
  DWORD exStyle = 0;
  if (toolWindow) exStyle |= WS_EX_TOOLWINDOW;
  if (topmost) exStyle |= WS_EX_TOPMOST;
  if (noActivate) exStyle |= WS_EX_NOACTIVATE;

  MONITORINFO info{};
  // Without monitor data the window starts at the screen origin.
  if (!MonitorNear(owner, &info)) info.rcWork = RECT{0, 0, 0, 0};

  dipWidth = static_cast<float>(width);
  dipHeight = static_cast<float>(height);
  // The 100 by 100 size only lasts until SetSize below. The calls after creation use hwnd, not
  // created, and do nothing while hwnd is null, so it must be set by the messages that
  // CreateWindowExW sends.
  HWND created = CreateWindowExW(exStyle, className.c_str(), title.c_str(), style, info.rcWork.left, info.rcWork.top,
                                 100, 100, owner, nullptr, instance, this);
  if (!created) {
    LOG_WARN("ui: the window of class %ls could not be created: %lu", className.c_str(), GetLastError());
    return false;
  }
  UpdateBackgroundBrush();
  // Sizing comes first because CenterOn reads the current window rectangle.
  SetSize(dipWidth, dipHeight);
  CenterOn(owner);
  // SWP_FRAMECHANGED makes Windows calculate the frame again without moving or resizing the
  // window.
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return true;
}

void Window::BringToFront() {
  kelvaron::assert_ui_thread();
  if (!hwnd) return;
  // This is tested first because a minimised window can still count as visible and would otherwise
  // not be restored.
  if (IsIconic(hwnd)) {
    ShowWindow(hwnd, SW_RESTORE);
  } else if (!IsWindowVisible(hwnd)) {
    ShowWindow(hwnd, SW_SHOW);
  }
  SetForegroundWindow(hwnd);
}

void Window::CenterOn(HWND reference) {
  kelvaron::assert_ui_thread();
  if (!hwnd) return;
  MONITORINFO info{};
  if (!MonitorNear(reference, &info)) return;
  RECT wr{};
  GetWindowRect(hwnd, &wr);
  const RECT& work = info.rcWork;
  // Works in pixels: on a work area 1920 wide starting at 0, an 800 wide window gets x = 560. A
  // window larger than the area overhangs it equally on both sides.
  const int x = work.left + ((work.right - work.left) - (wr.right - wr.left)) / 2;
  const int y = work.top + ((work.bottom - work.top) - (wr.bottom - wr.top)) / 2;
  SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Window::SetSize(float widthDip, float heightDip) {
  kelvaron::assert_ui_thread();
  if (!hwnd) return;
  dipWidth = widthDip;
  dipHeight = heightDip;
  // The DIP size is kept unrounded and only the pixels are rounded: 801 DIPs at scale 1.25 give
  // 1001 pixels.
  SetWindowPos(hwnd, nullptr, 0, 0, static_cast<int>(std::lround(widthDip * scale)),
               static_cast<int>(std::lround(heightDip * scale)), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The position is in screen pixels while the size is in DIPs, so only the size is scaled.
void Window::SetBounds(int x, int y, float widthDip, float heightDip) {
  kelvaron::assert_ui_thread();
  if (!hwnd) return;
  dipWidth = widthDip;
  dipHeight = heightDip;
  SetWindowPos(hwnd, nullptr, x, y, static_cast<int>(std::lround(widthDip * scale)),
               static_cast<int>(std::lround(heightDip * scale)), SWP_NOZORDER | SWP_NOACTIVATE);
}

void Window::RefreshTheme() {
  kelvaron::assert_ui_thread();
  UpdateBackgroundBrush();
  UpdateBorderColor();
  if (host) {
    host->layoutDirty = true;
    host->Repaint();
  }
  if (hwnd) ::InvalidateRect(hwnd, nullptr, FALSE);
}

void Window::ApplyDpi(unsigned newDpi) {
  // A DPI of 0 counts as 96, so scale is never 0 here; 144 gives 1.5. Surface and Host are updated
  // together so that drawing and layout use the same scale.
  dpi = newDpi == 0 ? 96 : newDpi;
  scale = dpi / 96.0f;
  surface.SetDpi(dpi);
  if (host) host->SetScale(scale);
}

void Window::UpdateClientSize() {
  RECT rc{};
  GetClientRect(hwnd, &rc);
  clientWidth = rc.right;
  clientHeight = rc.bottom;
  if (!host) return;
  // The reference keeps the Host alive through SetClientRect even if a handler releases it. At
  // scale 1.5 a client width of 1200 pixels is passed on as 800 DIPs.
  HostRef ref(host.get());
  ref.get()->SetClientRect({0, 0, clientWidth / scale, clientHeight / scale});
}

void Window::UpdateBackgroundBrush() {
  if (!hwnd) return;
  const COLORREF c = ToColorRef(BackgroundColor());
  // The stored colour starts as kNoColor, which ToColorRef cannot return, so the first call always
  // tries to make a brush. If that fails, the old brush and colour stay and the next call tries
  // again.
  if (c != backgroundColorRef) {
    if (HBRUSH brush = CreateSolidBrush(c)) {
      SetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(brush));
      if (backgroundBrush) DeleteObject(backgroundBrush);
      backgroundBrush = brush;
      backgroundColorRef = c;
    }
  } else if (backgroundBrush && GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND) == 0) {
    SetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(backgroundBrush));
  }
}

void Window::UpdateBorderColor() {
  theme::current();
  const COLORREF c = ToColorRef(theme::palette.windowBorder);
  // The colour is not recorded while there is no window, so a later call still applies it.
  if (c == borderColorRef || !hwnd) return;
  borderColorRef = c;
  DwmSetWindowAttribute(hwnd, kDwmBorderColor, &c, sizeof(c));
}

void Window::PaintPass(const Rect& dirty) {
  Painter painter(surface, host ? &host->textStyles : nullptr, scale > 0 ? scale : 1.0f);
  // The order matters: the background goes under the Host's content and the border on top of both,
  // all clipped to the dirty rectangle.
  painter.PushClip(dirty);
  PaintBackground(painter, dirty);
  if (host) host->Paint(painter, dirty);
  if (!IsZoomed(hwnd)) {
    theme::current();
    // A maximised window gets no border. The width of 1 / scale is one physical pixel, about 0.67
    // DIP at scale 1.5.
    painter.StrokeRoundRect({0, 0, clientWidth / scale, clientHeight / scale}, 0, theme::palette.windowBorder,
                            1 / painter.scale());
  }
  painter.PopClip();
  painter.Finish();
}

void Window::OnPaint() {
  UpdateBackgroundBrush();
  UpdateBorderColor();
  PAINTSTRUCT ps;
  // BeginPaint marks the region as painted, and every exit below must call EndPaint.
  BeginPaint(hwnd, &ps);
  if (!host) {
    EndPaint(hwnd, &ps);
    return;
  }
  HostRef ref(host.get());
  if (!surface.windowTarget && !surface.dcTarget && !surface.snapshotTarget && !surface.EnsureTarget(hwnd)) {
    EndPaint(hwnd, &ps);
    return;
  }
  // A DC target is bound again for each paint, because the paint DC is valid only until EndPaint.
  if (!surface.snapshotTarget && surface.dcTarget && !surface.BindPaintDc(ps.hdc, clientWidth, clientHeight)) {
    EndPaint(hwnd, &ps);
    return;
  }
  bool whole = false;
  if (!surface.BeginDraw(&whole)) {
    EndPaint(hwnd, &ps);
    // An empty or minimised window has nothing to show, so its target is kept and no retry is
    // made.
    if (clientWidth < 1 || clientHeight < 1 || IsIconic(hwnd)) return;
    surface.Discard();
    // Only one retry follows a failure, otherwise a lasting error would cause endless paint
    // messages. The next successful BeginDraw allows a retry again.
    if (!repaintRetried) {
      repaintRetried = true;
      ::InvalidateRect(hwnd, nullptr, FALSE);
    }
    return;
  }
  repaintRetried = false;
  RECT pixels = ps.rcPaint;
  // BeginDraw can ask for everything to be drawn, and then the system's smaller paint rectangle is
  // not enough.
  if (whole) pixels = RECT{0, 0, clientWidth, clientHeight};
  const Rect dirty{pixels.left / scale, pixels.top / scale, pixels.right / scale, pixels.bottom / scale};
  PaintPass(dirty);
  const HRESULT hr = surface.EndDraw();
  // The drawing device was lost, so the target is dropped and a new paint builds another.
  // BeginPaint has already cleared the old region, so this request survives EndPaint.
  if (hr == static_cast<HRESULT>(D2DERR_RECREATE_TARGET)) {
    surface.Discard();
    ::InvalidateRect(hwnd, nullptr, FALSE);
  }
  EndPaint(hwnd, &ps);
}

LRESULT Window::NonClientHitTest(LPARAM lParam) {
  // The casts keep the sign, since monitors left of or above the primary one have negative
  // coordinates: 0xFFF6 means -10.
  const int x = static_cast<short>(LOWORD(lParam));
  const int y = static_cast<short>(HIWORD(lParam));
  if (resizable && !IsZoomed(hwnd)) {
    RECT wr{};
    GetWindowRect(hwnd, &wr);
    // The band grows with the DPI: 8 DIPs are 12 pixels at 144.
    const int b = MulDiv(kResizeBandDip, static_cast<int>(dpi), 96);
    const bool top = y < wr.top + b;
    const bool bottom = y >= wr.bottom - b;
    const bool left = x < wr.left + b;
    const bool right = x >= wr.right - b;
    // Corners are tested before the sides they belong to, otherwise a side would answer for them.
    if (top && left) return HTTOPLEFT;
    if (top && right) return HTTOPRIGHT;
    if (left && bottom) return HTBOTTOMLEFT;
    if (left) return HTLEFT;
    if (right && bottom) return HTBOTTOMRIGHT;
    if (right) return HTRIGHT;
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
  }
  if (!host) return HTCLIENT;
  POINT pt{x, y};
  ScreenToClient(hwnd, &pt);
  const Point q{pt.x / scale, pt.y / scale};
  HostRef ref(host.get());
  Host* h = ref.get();
  for (Widget* caption : captionWidgets) {
    if (!caption->visible) continue;
    if (!caption->VisibleRect().Contains(q)) continue;
    // Layout is brought up to date so the hit test does not use old bounds.
    h->UpdateLayout();
    // If the hit widget or any ancestor wants the mouse, the point counts as client area, so a
    // button inside a caption stays clickable. Otherwise HTCAPTION lets Windows drag the window.
    for (Widget* w = h->HitTest(q); w; w = w->parent) {
      if (w->WantsMouse()) return HTCLIENT;
    }
    return HTCAPTION;
  }
  return HTCLIENT;
}

void Window::BroadcastRefreshTheme() {
  const std::vector<WindowEntry> entries = RegisteredWindows();
  const DWORD self = GetCurrentThreadId();
  for (const WindowEntry& e : entries) {
    if (e.threadId != self) {
      // RefreshTheme must run on the window's own thread, so other threads only get a message.
      PostMessageW(e.hwnd, RefreshThemeMessage(), 0, 0);
    } else if (e.hwnd && Lookup(e.hwnd, self) == e.window) {
      e.window->RefreshTheme();
    }
  }
}

bool Window::SnapshotToPng(const std::wstring& path) {
  kelvaron::assert_ui_thread();
  if (!hwnd || !host || clientWidth < 1 || clientHeight < 1) return false;
  std::unique_ptr<Surface> own;
  Surface* shot = SnapshotReuse::Current();
  if (!shot) {
    own = std::make_unique<Surface>();
    if (!own->Init()) return false;
    shot = own.get();
  }
  shot->SetDpi(dpi);
  const UINT width = static_cast<UINT>(clientWidth);
  const UINT height = static_cast<UINT>(clientHeight);
  // A private surface gets a new target, while the shared one reuses what it has.
  if (!(own ? shot->CreateSnapshotTarget(width, height) : shot->ReuseSnapshotTarget(width, height))) return false;
  HostRef ref(host.get());
  ref.get()->UpdateLayout();
  // From here surface is the snapshot surface and shot holds the window's own one.
  surface.Swap(*shot);
  bool written = false;
  bool whole = false;
  if (surface.BeginDraw(&whole)) {
    PaintPass({0, 0, clientWidth / scale, clientHeight / scale});
    // The file is written only when drawing ended without an error.
    if (SUCCEEDED(surface.EndDraw())) written = surface.SavePng(path);
  }
  // Swapping back happens on failure too, and before own is reset, otherwise the window's surface
  // would be destroyed with it.
  surface.Swap(*shot);
  own.reset();
  ref.get()->Repaint();
  ::InvalidateRect(hwnd, nullptr, FALSE);
  if (!written) LOG_WARN("ui: snapshot of a %ls window could not be written", className.c_str());
  return written;
}

int Window::SnapshotAll(const std::wstring& folder) {
  const std::vector<WindowEntry> entries = RegisteredWindows();
  const DWORD self = GetCurrentThreadId();
  int n = 0;
  int count = 0;
  for (const WindowEntry& e : entries) {
    // Skips windows of other threads and those that have gone since the list was copied.
    if (!e.hwnd || Lookup(e.hwnd, self) != e.window) continue;
    wchar_t cls[kClassNameChars] = {};
    GetClassNameW(e.hwnd, cls, kClassNameChars);
    // The 32 extra characters leave room for the backslash, the number, the suffixes and the
    // terminator.
    wchar_t name[kClassNameChars + 32];
    swprintf(name, sizeof(name) / sizeof(name[0]), L"\\%02d-%ls%ls.png", n, cls,
             IsWindowVisible(e.hwnd) ? L"" : L"-hidden");
    // The number advances even when saving fails, so it can run ahead of count: if the second of
    // three windows fails, files 00 and 02 exist and the result is 2.
    ++n;
    if (e.window->SnapshotToPng(folder + name)) ++count;
  }
  return count;
}

}  // namespace ui
