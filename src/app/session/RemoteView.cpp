/*
 * Runs the child window that shows a session's picture, maps its points to host coordinates and
 * keeps the engine informed of its size, zoom and pan. windowProc finds the view through the
 * window's user data and passes messages to handle, which hands them to the input, cursor, paint
 * and relative mouse methods. Client size, frame size, source rectangle, zoom and pan are shared
 * state: pictureRect places the picture from them for toHost, while updateTransform limits the pan
 * and sends zoom and pan to the engine. A change to one of them therefore has to be followed by
 * updateTransform, as setZoomPan and WM_SIZE do.
 */
#include "app/session/RemoteView.h"

#include <imm.h>
#include <shellapi.h>

#include <algorithm>
#include <cmath>
#include <cwchar>

#include "core/base/Log.h"
#include "core/base/WindowDpi.h"
#include "engine/session/SessionEngine.h"
#include "media/present/SurfaceWindow.h"

namespace kelvaron {

namespace {

// Declared by newer SDKs only: the message that carries dropped data from a
// process of lower integrity.
constexpr UINT kCopyGlobalData = 0x0049;

// The static runs the registration once and keeps its result, so a failure is not tried again. A
// class that already exists counts as success.
bool register_class() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &RemoteView::windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = kRemoteViewClass;
    if (RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) return true;
    LOG_ERROR("remote view: RegisterClassExW failed %lu", GetLastError());
    return false;
  }();
  return registered;
}

// The presenter's surface (media/present/SurfaceWindow.h): it covers the
// view, leaves every input to it and only asks it to repaint.
LRESULT CALLBACK surface_proc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  switch (message) {
    case WM_NCHITTEST:
      // Windows then offers the point to the windows of the same thread underneath, which is how
      // the view gets the mouse.
      return HTTRANSPARENT;
    case WM_ERASEBKGND:
      return TRUE;
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      // The empty paint validates the region; without it Windows would keep sending WM_PAINT. The
      // view's own WM_PAINT then asks the engine for the picture.
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      if (const HWND view = GetParent(hwnd)) InvalidateRect(view, nullptr, FALSE);
      return 0;
    }
    case WM_CLOSE:  // the presenter gave the surface up for GDI
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      // Windows expects a window's properties to be removed before the window is gone.
      RemovePropW(hwnd, kPresentSurfaceProp);
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wp, lp);
}

HWND make_surface(HWND view) {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &surface_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kPresentSurfaceClass;
    if (RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) return true;
    LOG_ERROR("remote view: RegisterClassExW of the surface failed %lu", GetLastError());
    return false;
  }();
  if (!registered) return nullptr;
  RECT r{};
  GetClientRect(view, &r);
  const HWND surface = CreateWindowExW(0, kPresentSurfaceClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                                       r.right, r.bottom, view, nullptr, GetModuleHandleW(nullptr), nullptr);
  // Not fatal: presentWindow then falls back to the view itself.
  if (!surface) {
    LOG_WARN("remote view: no surface for the presenter (%lu), it draws into the view", GetLastError());
    return nullptr;
  }
  SetPropW(surface, kPresentSurfaceProp, reinterpret_cast<HANDLE>(1));
  return surface;
}

// Keeps the picture's edges from being dragged inside the view. A picture of 1200 in a view of 800
// may move 200 either way, so a pan of 350 becomes 200; a picture that fits does not pan.
float clamp_pan(float pan, float view, float picture) {
  if (view >= picture) return 0;
  const float limit = (picture - view) / 2;
  return std::clamp(pan, -limit, limit);
}

}  // namespace

void RemoteView::create(SessionEngine* session, HWND parent, bool extraView) {
  // destroy also empties the callbacks, so an owner that creates the view again has to set them
  // again.
  if (window) destroy();
  engine = session;
  extra = extraView;
  if (!register_class()) return;
  // The view is stored in the window's user data at WM_NCCREATE.
  window = CreateWindowExW(0, kRemoteViewClass, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 320, 200, parent, nullptr,
                           GetModuleHandleW(nullptr), this);
  if (!window) {
    LOG_ERROR("remote view: CreateWindowExW failed %lu", GetLastError());
    return;
  }
  // Key messages reach the view unconverted by an input method.
  ImmAssociateContextEx(window, nullptr, 0);
  // Files dragged from a process of lower integrity.
  ChangeWindowMessageFilterEx(window, WM_DROPFILES, MSGFLT_ALLOW, nullptr);
  ChangeWindowMessageFilterEx(window, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
  ChangeWindowMessageFilterEx(window, kCopyGlobalData, MSGFLT_ALLOW, nullptr);
  DragAcceptFiles(window, TRUE);
}

HWND RemoteView::presentWindow() {
  if (!window) return nullptr;
  // A view gets its surface when a presenter is bound to it.
  if (!FindWindowExW(window, nullptr, kPresentSurfaceClass, nullptr)) make_surface(window);
  return present_surface_of(window);
}

void RemoteView::destroy() {
  // Comes first, while the window and onRelativeChanged still exist, so the owner hears that the
  // mode ended.
  if (relative) setRelativeMouse(false);
  if (cursorHandle) {
    DestroyCursor(cursorHandle);
    cursorHandle = nullptr;
  }
  if (window) {
    // Cutting the link first sends the messages of the destruction to DefWindowProcW instead of
    // handle, so they raise no callbacks and make no engine calls.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);  // its timer and leave tracking go with it
    window = nullptr;
    edgePanArmed = false;
    tracking = false;
  }
  confine_.apply(false, RECT{});
  cursorImage = CursorImage{};
  onTopEdge = nullptr;
  onFilesDropped = nullptr;
  onHotKey = nullptr;
  onRelativeChanged = nullptr;
  onRelativeRefused = nullptr;
  onZoomChanged = nullptr;
  onWheelZoom = nullptr;
  onHover = nullptr;
}

SIZE RemoteView::clientSize() const {
  RECT r{};
  if (window) GetClientRect(window, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

float RemoteView::dpiScale() const {
  return window ? static_cast<float>(dpiForWindow(window)) / 96.0f : 1.0f;
}

void RemoteView::setZoom(float value) {
  // Zero or less means fit; other values are limited, so 0.1 becomes 0.25 and 10 becomes 8. Asking
  // for fit while already fitting returns below without raising onZoomChanged.
  const float clamped = value > 0 ? std::clamp(value, kMinZoom, kMaxZoom) : 0.0f;
  if (clamped == 0 && zoom == 0) return;
  setZoomPan(clamped, 0, 0);
}

// Takes the zoom as given, without the limits of setZoom; only the pan is corrected, by
// updateTransform. The callback runs last, after that correction.
void RemoteView::setZoomPan(float value, float x, float y) {
  zoom = value;
  panX = x;
  panY = y;
  if (zoom <= 0 && edgePanArmed) {
    if (window) KillTimer(window, kEdgePanTimer);
    edgePanArmed = false;
  }
  updateTransform();
  if (scaleCursor) applyOsCursor();
  if (onZoomChanged) onZoomChanged(zoom);
}

void RemoteView::updateTransform() {
  if (extra || !engine) return;
  const SIZE size = clientSize();
  if (zoom <= 0) {
    panX = 0;
    panY = 0;
  } else {
    // The limit follows the part of the frame this view shows: a frame of 3840 with a sourceWidth
    // of 0.5 at zoom 1 is 1920 wide, so a view of 1280 allows a pan of 320 either way.
    panX = clamp_pan(panX, static_cast<float>(size.cx), zoom * static_cast<float>(frameWidth) * sourceWidth);
    panY = clamp_pan(panY, static_cast<float>(size.cy), zoom * static_cast<float>(frameHeight) * sourceHeight);
  }
  engine->set_view_transform(zoom, panX, panY);
}

void RemoteView::publishSize() {
  if (!engine || !window) return;
  const SIZE size = clientSize();
  // An extra view reports its size under its own window, even when empty. The main view asks for a
  // resize only with a real size, so an empty client area never requests a picture of zero pixels.
  if (extra) {
    engine->set_extra_view_size(window, size.cx, size.cy);
  } else if (size.cx > 0 && size.cy > 0) {
    engine->request_resize(size.cx, size.cy);
  }
}

FitRectF RemoteView::pictureRect() const {
  const SIZE size = clientSize();
  return fit_rect(static_cast<float>(size.cx), static_cast<float>(size.cy),
                  static_cast<float>(frameWidth) * sourceWidth, static_cast<float>(frameHeight) * sourceHeight, zoom,
                  panX, panY);
}

bool RemoteView::toHost(float clientX, float clientY, float* outX, float* outY) const {
  const FitRectF r = pictureRect();
  // With no picture area there is nothing to map, and the outputs stay untouched. Points beside
  // the picture are pulled to its nearest edge instead of being refused.
  if (r.width <= 0 || r.height <= 0) return false;
  const float u = std::clamp((clientX - r.x) / r.width, 0.0f, 1.0f);
  const float v = std::clamp((clientY - r.y) / r.height, 0.0f, 1.0f);
  // With a span, 0 and 1 are the centres of the monitor's first and last
  // host pixel, so the edges of neighbouring monitors never overlap.
  auto axis = [](float t, int span, float share, float origin) {
    // A span of 1 would divide by zero below. For two halves of a desktop 3840 wide, the left one
    // ends at 1919/3839 and the right one starts at 1920/3839, two neighbouring pixels; plain
    // scaling would give 0.5 for both.
    if (span <= 1) return t * share + origin;
    const float whole = static_cast<float>(span);
    return ((whole * share - 1) * t + whole * origin) / (whole - 1);
  };
  *outX = std::clamp(axis(u, spanWidth, sourceWidth, sourceX), 0.0f, 1.0f);
  *outY = std::clamp(axis(v, spanHeight, sourceHeight, sourceY), 0.0f, 1.0f);
  return true;
}

// ---- Relative mouse mode.

void RemoteView::setRelativeMouse(bool on) {
  // Asking for the present state, or having no window, does nothing and raises no callback.
  if (on == relative || !window) return;
  if (!on) {
    leaveRelative();
    if (onRelativeChanged) onRelativeChanged(false);
    return;
  }
  if (viewOnly) {
    if (onRelativeRefused) onRelativeRefused(kRefusedViewOnly);
    return;
  }
  // Focus is required because WM_KILLFOCUS is what ends the mode when the user turns to another
  // window.
  SetFocus(window);
  if (GetFocus() != window) {
    LOG_WARN("relative mouse: view could not take keyboard focus; not entering relative mode");
    if (onRelativeRefused) onRelativeRefused(kRefusedNoFocus);
    return;
  }
  RAWINPUTDEVICE device{};
  // leaveRelative has to name the same page and usage to remove this registration. No flags are
  // set, so ordinary mouse messages keep arriving beside WM_INPUT.
  device.usUsagePage = 1;
  device.usUsage = 2;
  device.hwndTarget = window;
  if (!RegisterRawInputDevices(&device, 1, sizeof device)) {
    LOG_WARN("RegisterRawInputDevices failed %lu; relative mouse unavailable", GetLastError());
    if (onRelativeRefused) onRelativeRefused(kRefusedNoRawInput);
    return;
  }
  rawRegistered = true;
  relative = true;
  // Forgets positions from an earlier stay in the mode, which would otherwise make the first
  // absolute report a large jump.
  haveRawSample = false;
  centreCursor();
  reclip();
  if (onRelativeChanged) onRelativeChanged(true);
}

void RemoteView::leaveRelative() {
  // Cleared first, so that a reclip from here on does nothing. The callback is left to the
  // callers, which raise it themselves.
  relative = false;
  if (rawRegistered) {
    RAWINPUTDEVICE device{};
    device.usUsagePage = 1;
    device.usUsage = 2;
    // Windows refuses a removal that names a target window, so hwndTarget stays null.
    device.dwFlags = RIDEV_REMOVE;
    if (!RegisterRawInputDevices(&device, 1, sizeof device))
      LOG_WARN("remote view: removing raw input failed %lu", GetLastError());
    rawRegistered = false;
  }
  confine_.apply(false, RECT{});
}

void RemoteView::reclip() {
  if (!relative || !window) return;
  HWND root = GetAncestor(window, GA_ROOT);
  RECT r{};
  // Confines the cursor to the whole top-level window, not just the view. The rectangle is in
  // screen pixels and holds until the next call.
  GetWindowRect(root && root != window ? root : window, &r);
  confine_.apply(true, r);
}

void RemoteView::centreCursor() {
  if (!window) return;
  RECT r{};
  GetWindowRect(window, &r);
  SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

void RemoteView::onRawInput(HRAWINPUT input) {
  RAWINPUT record{};
  UINT size = sizeof record;
  const UINT read = GetRawInputData(input, RID_INPUT, &record, &size, sizeof(RAWINPUTHEADER));
  // A failed read gives the largest UINT, not a negative number. Records from devices other than
  // mice are dropped.
  if (read == static_cast<UINT>(-1) || read == 0 || record.header.dwType != RIM_TYPEMOUSE) return;
  const RAWMOUSE& mouse = record.data.mouse;
  float dx = 0, dy = 0;
  if (mouse.usFlags & MOUSE_MOVE_ABSOLUTE) {
    // A pen or touch pad reports positions: motion is the step between two.
    const bool desktop = (mouse.usFlags & MOUSE_VIRTUAL_DESKTOP) != 0;
    const int width = GetSystemMetrics(desktop ? SM_CXVIRTUALSCREEN : SM_CXSCREEN);
    const int height = GetSystemMetrics(desktop ? SM_CYVIRTUALSCREEN : SM_CYSCREEN);
    if (haveRawSample) {
      // Absolute positions run from 0 to 65535 across the screen, so a step of 655 on a screen
      // 1920 wide is about 19.2 pixels. The first report only sets the base.
      dx = static_cast<float>(mouse.lLastX - lastRawX) * static_cast<float>(width) / 65535.0f;
      dy = static_cast<float>(mouse.lLastY - lastRawY) * static_cast<float>(height) / 65535.0f;
    }
    lastRawX = mouse.lLastX;
    lastRawY = mouse.lLastY;
    haveRawSample = true;
  } else {
    dx = static_cast<float>(mouse.lLastX);
    dy = static_cast<float>(mouse.lLastY);
  }
  if ((dx != 0 || dy != 0) && engine) engine->send_mouse_input(dx, dy, buttons, 0, 0);
  // Keeps the hidden travel of the cursor away from the edges; the motion comes from the device,
  // so moving the cursor here adds none.
  centreCursor();
}

void RemoteView::clearPoint() {
  if (engine) engine->forget_point_at();
}

// ---- Messages.

LRESULT CALLBACK RemoteView::windowProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  // Sets window before CreateWindowExW returns, so that messages sent during creation already pass
  // the check below and reach handle. The engine must be stored by then, as create does.
  if (message == WM_NCCREATE) {
    auto* created = static_cast<RemoteView*>(reinterpret_cast<const CREATESTRUCTW*>(lp)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
    if (created) created->window = hwnd;
  }
  auto* view = reinterpret_cast<RemoteView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!view || view->window != hwnd) return DefWindowProcW(hwnd, message, wp, lp);
  return view->handle(message, wp, lp);
}

LRESULT RemoteView::hitTest(POINT screen) const {
  HWND root = GetAncestor(window, GA_ROOT);
  if (!root || root == window || relative || fullOrMini || IsZoomed(root)) return HTCLIENT;
  // The top-level window's resize border lies over the view's edge.
  const LONG border = static_cast<LONG>(kResizeBorderDip * dpiScale());
  RECT r{};
  GetWindowRect(root, &r);
  const bool inside = screen.x >= r.left + border && screen.x < r.right - border && screen.y >= r.top + border &&
                      screen.y < r.bottom - border;
  return inside ? HTCLIENT : HTTRANSPARENT;
}

void RemoteView::paint() {
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(window, &ps);
  // Black is filled only until there is a picture; after that the engine is asked to draw again,
  // and a fill would flash over it.
  if (!pictureShown) FillRect(dc, &ps.rcPaint, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  EndPaint(window, &ps);
  if (pictureShown && engine) engine->request_repaint();
}

LRESULT RemoteView::handle(UINT message, WPARAM wp, LPARAM lp) {
  // The casts to short keep the sign, as coordinates are negative on a monitor left of or above
  // the primary one. Wheel and hit-test messages carry screen coordinates, the other mouse
  // messages client ones.
  const POINT at{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
  switch (message) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
      onMouse(message, wp, at);
      return 0;
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP:
      onMouse(message, wp, at);
      return TRUE;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
      return onWheel(wp, at, message == WM_MOUSEHWHEEL);
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      if (onKey(message, wp, lp)) return 0;
      break;
    case WM_CHAR:
    case WM_SYSCHAR:
      // The keys have already gone through onKey, and default handling of WM_SYSCHAR would look
      // for a menu shortcut.
      return 0;
    case WM_DROPFILES:
      onDropFiles(reinterpret_cast<HDROP>(wp));
      return 0;
    case WM_TIMER:
      if (wp != kEdgePanTimer) break;
      edgePanTick();
      return 0;
    case WM_INPUT:
      if (relative) onRawInput(reinterpret_cast<HRAWINPUT>(lp));
      // Passes on to DefWindowProcW even when handled, since Windows does its cleanup of the raw
      // input there.
      break;
    case WM_SETCURSOR:
      if (LOWORD(lp) != HTCLIENT) break;
      return onSetCursor() ? TRUE : FALSE;
    case WM_SIZE:
      // A surface GDI took over stays hidden and small.
      if (const HWND surface = present_surface_of(window); surface != window && IsWindowVisible(surface)) {
        SetWindowPos(surface, nullptr, 0, 0, LOWORD(lp), HIWORD(lp), SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
      }
      publishSize();
      // The pan limits depend on the view's size, so a pan that was valid may now be too large.
      if (zoom > 0) updateTransform();
      if (scaleCursor) applyOsCursor();
      reclip();
      return 0;
    case WM_KILLFOCUS:
      if (reinterpret_cast<HWND>(wp) == window) return 0;
      // The release of a key still held goes to the window that gets the focus, so without this
      // the host would keep it pressed.
      if (engine) engine->release_keys();
      if (relative) {
        leaveRelative();
        if (onRelativeChanged) onRelativeChanged(false);
      }
      return 0;
    case WM_PARENTNOTIFY:
      // The presenter gave its surface up for GDI: the engine draws into
      // the view from now on, and judges by it whether the picture is seen.
      if (LOWORD(wp) == WM_DESTROY && engine && !extra) {
        wchar_t name[64] = {};
        GetClassNameW(reinterpret_cast<HWND>(lp), name, 64);
        if (wcscmp(name, kPresentSurfaceClass) == 0) engine->set_session_window(window);
      }
      break;
    case WM_PAINT:
      paint();
      return 0;
    case WM_ERASEBKGND: {
      RECT r{};
      GetClientRect(window, &r);
      FillRect(reinterpret_cast<HDC>(wp), &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      return TRUE;
    }
    case WM_MOUSEACTIVATE:
      return MA_ACTIVATE;
    case WM_NCHITTEST:
      return hitTest(at);
    case WM_MOUSELEAVE:
      // Windows ends leave tracking with this message, so it has to be requested again when the
      // pointer returns.
      tracking = false;
      if (onHover) onHover(false);
      clearPoint();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wp, lp);
}

}  // namespace kelvaron
