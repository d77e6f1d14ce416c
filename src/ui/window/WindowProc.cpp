// The one window procedure of every toolkit window: binds the Win32 window to
// its Window object, keeps the registry of live windows up to date, gives the
// subclass the first look at every message, builds the Host at creation and
// turns Win32 messages into the toolkit's own events.
#include <dwmapi.h>
#include <imm.h>
#include <windowsx.h>

#include <cmath>

#include "core/base/WindowDpi.h"
#include "ui/draw/Animation.h"
#include "ui/widget/Host.h"
#include "ui/widget/Widget.h"
#include "ui/window/Window.h"

namespace ui {
namespace {

// DWM attribute values missing from MinGW's dwmapi.h.
constexpr DWORD kDwmCornerPreference = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kDwmCornerRound = 2;        // DWMWCP_ROUND
// Caps both loops in OnActivate, so walking owners ends after sixteen windows even if the chain is
// longer or changes meanwhile.
constexpr int kMaxOwnerWalk = 16;

// A failed query leaves animationsOff at its former value; the system flag says animations are on,
// hence the negation.
void read_animation_setting() {
  BOOL on = TRUE;
  if (SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &on, 0)) animationsOff = !on;
}

}  // namespace

// WM_NCCREATE brings the Window pointer given at creation, and storing it in the user data is what
// lets later messages find their object. Messages that arrive earlier, such as the first
// WM_GETMINMAXINFO, find zero there and get default handling. hwnd is set before WndProc runs
// because the handlers use it.
LRESULT CALLBACK Window::StaticWndProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
  Window* self = nullptr;
  if (message == WM_NCCREATE) {
    const CREATESTRUCTW* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    self = static_cast<Window*>(cs->lpCreateParams);
    if (self) {
      self->hwnd = h;
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      RegisterWindow(self, h);
    }
  } else {
    self = reinterpret_cast<Window*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  }
  if (!self) return DefWindowProcW(h, message, wParam, lParam);
  // WM_NCDESTROY is the last message of a window, so the binding is undone here and the message
  // goes straight to the default procedure; HandleMessage does not see it.
  if (message == WM_NCDESTROY) {
    UnregisterWindow(self);
    SetWindowLongPtrW(h, GWLP_USERDATA, 0);
    self->hwnd = nullptr;
    return DefWindowProcW(h, message, wParam, lParam);
  }
  return self->WndProc(message, wParam, lParam);
}

// The GET_X/Y macros keep the sign, which matters when a captured pointer is left of or above the
// client area. With scale 1.5, pixel 300 becomes 200.
Point Window::ClientPoint(LPARAM lParam) const {
  return {GET_X_LPARAM(lParam) / scale, GET_Y_LPARAM(lParam) / scale};
}

// For messages that carry screen pixels, such as the wheel and the context menu. The shift to
// client coordinates works in pixels, so it has to come before the division by scale.
Point Window::ScreenToDip(LPARAM lParam) const {
  POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  ScreenToClient(hwnd, &pt);
  return {pt.x / scale, pt.y / scale};
}

// ApplyDpi comes first because the Host is given the resulting scale before CreateContent builds
// the widgets. Returning false makes WM_CREATE answer -1, which makes the creation of the window
// fail.
bool Window::OnCreate() {
  ApplyDpi(kelvaron::dpiForWindow(hwnd));
  read_animation_setting();
  // The render target comes with the first paint: a window that is never
  // painted (kept hidden, or only drawn into a snapshot) holds no device.
  ReleaseHost();
  host = std::make_unique<Host>(hwnd, &surface);
  if (!host->textStyles.Init(surface)) return false;
  host->SetScale(scale);
  std::unique_ptr<Widget> root = CreateContent(*host);
  // If host is empty once CreateContent returns, the widget tree is dropped with the local
  // pointer.
  if (host) host->SetRoot(std::move(root));
  // WM_NCCALCSIZE removes the standard frame; a one pixel DWM frame keeps the system's window
  // shadow.
  const MARGINS margins{1, 1, 1, 1};
  DwmExtendFrameIntoClientArea(hwnd, &margins);
  const DWORD corner = kDwmCornerRound;
  // The result is ignored because Windows versions without this attribute refuse it, and the
  // window works without rounded corners.
  DwmSetWindowAttribute(hwnd, kDwmCornerPreference, &corner, sizeof(corner));
  UpdateBorderColor();
  UpdateClientSize();
  return true;
}

// Recomputes the active look of this window and of its owners. taking is the window that becomes
// active, possibly null. Say dialog D is owned by M and takes the activation: if D has
// WS_EX_TOOLWINDOW, the inner walk goes from D to M and M stays drawn active; without that style
// the walk stops at D and M turns inactive.
void Window::OnActivate(bool activeNow, HWND other) {
  const HWND taking = activeNow ? hwnd : other;
  const DWORD self = GetCurrentThreadId();
  HWND h = hwnd;
  for (int i = 0; i < kMaxOwnerWalk && h; ++i, h = GetWindow(h, GW_OWNER)) {
    Window* w = Lookup(h, self);
    // continue still runs the loop's step, so an owner without a Window or a host is passed over
    // and the owners above it are still updated.
    if (!w || !w->host) continue;
    bool drawnActive = w->noActivate || taking == h;
    if (!drawnActive && taking) {
      // A tool window owned (through tool windows) by h keeps h drawn active.
      HWND t = taking;
      for (int step = 0; step < kMaxOwnerWalk && t; ++step) {
        if (t == h) {
          drawnActive = true;
          break;
        }
        if (!(GetWindowLongPtrW(t, GWL_EXSTYLE) & WS_EX_TOOLWINDOW)) break;
        t = GetWindow(t, GW_OWNER);
      }
    }
    if (drawnActive != w->host->active) {
      w->host->active = drawnActive;
      w->host->Repaint();
    }
  }
  if (!activeNow && host) {
    HostRef ref(host.get());
    ref.get()->DismissPopups();
    ref.get()->HideTooltip();
    ref.get()->ReapClosedLayers();
  }
  OnActivated(activeNow);
}

// The maximized position is the work area's offset inside its monitor. With a 40 pixel taskbar at
// the top of a 1920x1080 monitor it is (0, 40) and the size 1920x1040.
void Window::OnGetMinMaxInfo(MINMAXINFO* info) {
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi)) {
    info->ptMaxPosition.x = mi.rcWork.left - mi.rcMonitor.left;
    info->ptMaxPosition.y = mi.rcWork.top - mi.rcMonitor.top;
    info->ptMaxSize.x = mi.rcWork.right - mi.rcWork.left;
    info->ptMaxSize.y = mi.rcWork.bottom - mi.rcWork.top;
  }
  if (resizable) {
    // Minimum sizes are kept in 96 dpi units: 400 at 144 dpi gives 600 pixels. Zero leaves the
    // system's own limit.
    if (minWidth != 0) info->ptMinTrackSize.x = MulDiv(minWidth, static_cast<int>(dpi), 96);
    if (minHeight != 0) info->ptMinTrackSize.y = MulDiv(minHeight, static_cast<int>(dpi), 96);
  } else {
    // Equal minimum and maximum tracking sizes keep a window that is not resizable at its size.
    const LONG w = std::lround(dipWidth * scale);
    const LONG hgt = std::lround(dipHeight * scale);
    info->ptMinTrackSize = POINT{w, hgt};
    info->ptMaxTrackSize = POINT{w, hgt};
  }
}

// WM_SETCURSOR carries no position, so the pointer is queried. Layout is updated before the hit
// test so that it works on current bounds. A widget holding the capture decides the cursor even
// when the pointer is outside it; an unreachable target leaves the arrow. The caller must have
// checked host.
void Window::OnSetCursor() {
  POINT pt{};
  GetCursorPos(&pt);
  ScreenToClient(hwnd, &pt);
  const Point q{pt.x / scale, pt.y / scale};
  HostRef ref(host.get());
  Host* h = ref.get();
  h->UpdateLayout();
  int cursor = kCursorArrow;
  if (h->capture) {
    cursor = h->capture->Cursor();
  } else if (Widget* target = Host::PointerTarget(h->HitTest(q))) {
    if (Host::Reachable(target)) cursor = target->Cursor();
  }
  SetCursor(LoadCursorW(nullptr, MAKEINTRESOURCEW(cursor)));
}

// In the switch, return ends a message while break passes it on to DefWindowProcW. WM_CREATE
// bypasses HandleMessage because host and content do not exist yet.
LRESULT Window::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_CREATE) {
    LRESULT result = 0;
    // A subclass that merely wants to watch a message must return false; returning true for
    // WM_DESTROY, for example, would skip the cleanup below.
    if (HandleMessage(message, wParam, lParam, result)) return result;
  }
  if (message == RefreshThemeMessage()) {
    RefreshTheme();
    return 0;
  }
  switch (message) {
    case WM_CREATE:
      return OnCreate() ? 0 : -1;
    case WM_DESTROY:
      ReleaseHost();
      // The background brush belongs to the window class, so it is reset only while it is still
      // this window's; a brush set there by another window stays.
      if (backgroundBrush &&
          GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND) == reinterpret_cast<ULONG_PTR>(backgroundBrush)) {
        SetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND, 0);
      }
      OnDestroyed();
      // The render target goes while its window still exists: released
      // later with the object, its device would let go of a surface the
      // system has already taken down with the window.
      surface.Discard();
      return 0;
    case WM_SIZE: {
      clientWidth = LOWORD(lParam);
      clientHeight = HIWORD(lParam);
      // Without a render target there is nothing to resize and this stays true. If Resize fails,
      // the whole surface is discarded instead of just its device resources.
      bool resized = true;
      if (surface.windowTarget) {
        resized = SUCCEEDED(surface.windowTarget->Resize(
            D2D1::SizeU(static_cast<UINT32>(clientWidth), static_cast<UINT32>(clientHeight))));
      }
      if (resized) {
        surface.ReleaseDeviceResources();
      } else {
        surface.Discard();
      }
      UpdateClientSize();
      OnResized();
      // hwnd may have become null during OnResized, and InvalidateRect with a null handle would
      // invalidate all windows on the desktop.
      if (hwnd) ::InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    }
    case WM_ACTIVATE:
      OnActivate(LOWORD(wParam) != WA_INACTIVE, reinterpret_cast<HWND>(lParam));
      // The default handling of WM_ACTIVATE gives the window the keyboard focus, so this must not
      // return.
      break;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      if (host) {
        HostRef ref(host.get());
        ref.get()->OnWindowFocus(message == WM_SETFOCUS);
      }
      return 0;
    case WM_PAINT:
      OnPaint();
      return 0;
    case WM_CLOSE:
      OnCloseRequested();
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_SETTINGCHANGE:
      read_animation_setting();
      if (host) host->Repaint();
      break;
    case WM_SETCURSOR:
      if (LOWORD(lParam) == HTCLIENT && host) {
        OnSetCursor();
        return TRUE;
      }
      break;
    case WM_MOUSEACTIVATE:
      if (noActivate) return MA_NOACTIVATE;
      break;
    case WM_GETMINMAXINFO:
      OnGetMinMaxInfo(reinterpret_cast<MINMAXINFO*>(lParam));
      return 0;
    case WM_CONTEXTMENU: {
      if (!host) break;
      // A request from the keyboard comes with the coordinates (-1, -1), which are no position, so
      // OnContextMenu gets a zero point and the flag.
      const bool keyboard = LOWORD(lParam) == 0xFFFF && HIWORD(lParam) == 0xFFFF;
      const Point q = keyboard ? Point{0, 0} : ScreenToDip(lParam);
      HostRef ref(host.get());
      if (ref.get()->OnContextMenu(q, keyboard)) return 0;
      break;
    }
    case WM_NCCALCSIZE:
      // Returning 0 with the rectangle untouched makes the whole window client area. A maximized
      // window would hang over the screen edges that way, so it gets the work area instead.
      if (wParam == TRUE) {
        if (IsZoomed(hwnd)) {
          MONITORINFO mi{};
          mi.cbSize = sizeof(mi);
          if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi)) {
            reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0] = mi.rcWork;
          }
        }
        return 0;
      }
      break;
    case WM_NCHITTEST:
      return NonClientHitTest(lParam);
    case WM_NCACTIVATE:
      // An lParam of -1 keeps DefWindowProcW from drawing the standard caption and border.
      return DefWindowProcW(hwnd, message, wParam, -1);
    case WM_KEYDOWN:
      if (host) {
        HostRef ref(host.get());
        if (ref.get()->OnKeyDown(static_cast<int>(wParam))) return 0;
      }
      break;
    case WM_KEYUP:
      if (host) {
        HostRef ref(host.get());
        if (ref.get()->OnKeyUp(static_cast<int>(wParam))) return 0;
      }
      break;
    case WM_CHAR:
      if (host) {
        HostRef ref(host.get());
        if (ref.get()->OnChar(static_cast<wchar_t>(wParam & 0xFFFF))) return 0;
      }
      break;
    case WM_IME_STARTCOMPOSITION:
    case WM_IME_ENDCOMPOSITION:
    case WM_IME_COMPOSITION:
    case WM_IME_REQUEST:
      if (host) {
        HostRef ref(host.get());
        LRESULT result = 0;
        if (ref.get()->OnImeMessage(message, wParam, lParam, result)) return result;
      }
      break;
    case WM_SYSCOMMAND:
      // The system uses the low four bits itself, so they are masked off before comparing: 0xF032
      // from a caption double click also counts as SC_MAXIMIZE.
      if ((wParam & 0xFFF0) == SC_MAXIMIZE && !(maximizable && resizable)) return 0;
      break;
    case WM_TIMER:
      if (host) {
        HostRef ref(host.get());
        if (ref.get()->OnTimer(wParam)) return 0;
      }
      break;
    case WM_MOUSEMOVE:
      // Leave tracking is good for one WM_MOUSELEAVE, which clears the flag so that the next move
      // asks again. If TrackMouseEvent fails, the flag stays false and the next move retries.
      if (!trackingMouseLeave) {
        TRACKMOUSEEVENT tme{};
        tme.cbSize = sizeof(tme);
        tme.dwFlags = TME_LEAVE;
        tme.hwndTrack = hwnd;
        tme.dwHoverTime = 0;
        trackingMouseLeave = TrackMouseEvent(&tme) != FALSE;
      }
      if (host) {
        HostRef ref(host.get());
        ref.get()->OnMouseMove(ClientPoint(lParam));
      }
      return 0;
    // Windows sends the second press of a double click as WM_LBUTTONDBLCLK instead of
    // WM_LBUTTONDOWN, so both must be passed on as presses, with a click count of 2 or 1.
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (host) {
        HostRef ref(host.get());
        ref.get()->OnMouseDown(ClientPoint(lParam), 0, message == WM_LBUTTONDBLCLK ? 2 : 1);
      }
      return 0;
    case WM_LBUTTONUP:
      if (host) {
        HostRef ref(host.get());
        ref.get()->OnMouseUp(ClientPoint(lParam));
      }
      return 0;
    case WM_RBUTTONDOWN:
      if (host) {
        HostRef ref(host.get());
        ref.get()->OnMouseDown(ClientPoint(lParam), 1, 1);
      }
      return 0;
    case WM_MBUTTONUP:
      if (host) {
        HostRef ref(host.get());
        ref.get()->OnMiddleClick(ClientPoint(lParam));
      }
      return 0;
    case WM_MOUSEWHEEL:
      if (host) {
        const Point q = ScreenToDip(lParam);
        HostRef ref(host.get());
        // One wheel notch is 120, so a delta of 60 from a fine wheel arrives as 0.5.
        if (ref.get()->OnWheel(q, GET_WHEEL_DELTA_WPARAM(wParam) / 120.0f)) return 0;
      }
      break;
    case WM_CAPTURECHANGED:
      // lParam is the window gaining the capture; if that is this window, nothing was lost.
      if (reinterpret_cast<HWND>(lParam) != hwnd && host) {
        HostRef ref(host.get());
        ref.get()->OnCaptureLost();
      }
      return 0;
    case WM_IME_SETCONTEXT:
      // Clearing this bit stops the system from showing its own composition window; the other IME
      // windows keep their flags.
      return DefWindowProcW(hwnd, message, wParam, lParam & ~static_cast<LPARAM>(ISC_SHOWUICOMPOSITIONWINDOW));
    case WM_MOUSELEAVE:
      trackingMouseLeave = false;
      if (host) {
        HostRef ref(host.get());
        ref.get()->OnMouseLeave();
      }
      return 0;
    case WM_DPICHANGED: {
      // The new scale has to be in place before SetWindowPos, which sends WM_SIZE and the size
      // limit query while it runs, and those handlers use scale and dpi.
      ApplyDpi(HIWORD(wParam));
      if (const RECT* suggested = reinterpret_cast<const RECT*>(lParam)) {
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      }
      UpdateClientSize();
      OnDpiChanged();
      if (hwnd) ::InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace ui
