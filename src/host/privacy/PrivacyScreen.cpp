/*
 * Puts a notice window over each monitor and keeps it there as monitors and other windows change.
 * open builds the covers from the monitor list and either keeps all of them or closes them again;
 * refresh later compares that stored list with the current one and rebuilds or restacks. Each
 * cover carries a pointer to its PrivacyScreen in its user data, through which window_proc reaches
 * paint and the shared text. The two system calls that decide the outcome, listing monitors and
 * excluding a window from capture, go through PrivacySystem and can be replaced.
 */
#include "host/privacy/PrivacyScreen.h"

#include <algorithm>

#include "core/base/Log.h"

namespace kelvaron {

namespace {

#ifndef WDA_EXCLUDEFROMCAPTURE
// Lets the file build with SDK headers that do not define this constant.
constexpr DWORD WDA_EXCLUDEFROMCAPTURE = 0x11;
#endif

constexpr COLORREF kCoverColour = RGB(6, 7, 10);
constexpr COLORREF kTextColour = RGB(180, 184, 192);
// Changes only the stacking order: position and size arguments are ignored, and the keyboard focus
// stays where it is.
constexpr UINT kRaiseFlags = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOOWNERZORDER;

BOOL CALLBACK collect_monitor(HMONITOR, HDC, LPRECT rect, LPARAM data) {
  reinterpret_cast<std::vector<RECT>*>(data)->push_back(*rect);
  return TRUE;
}

bool same_rect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Registers nothing itself; it only tells whether the class is already known to this module. The
// class outlives close, so a second open finds it here and skips the registration.
bool register_class() {
  WNDCLASSEXW existing{sizeof(existing)};
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  if (GetClassInfoExW(instance, kPrivacyClassName, &existing)) return true;
  return false;
}

bool owned_by_us(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid == GetCurrentProcessId();
}

}  // namespace

PrivacySystem real_privacy_system() {
  PrivacySystem system;
  system.monitors = [] {
    std::vector<RECT> list;
    EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&list));
    return list;
  };
  system.exclude_from_capture = [](HWND window) {
    return SetWindowDisplayAffinity(window, WDA_EXCLUDEFROMCAPTURE) != FALSE;
  };
  return system;
}

PrivacyScreen::PrivacyScreen(PrivacySystem system) : system_(std::move(system)) {}

// Calling it while covers are up replaces them, since close runs first. The text is kept even when
// opening fails.
bool PrivacyScreen::open(const std::wstring& text) {
  close();
  text_ = text;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!register_class()) {
    WNDCLASSEXW wc{sizeof(wc)};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = kPrivacyClassName;
    if (!RegisterClassExW(&wc)) {
      LOG_WARN("privacy screen: cannot register the cover class (%lu)", GetLastError());
      return false;
    }
  }
  monitors_ = system_.monitors();
  // An empty monitor list counts as failure; otherwise open would report success without a single
  // cover.
  bool failed = monitors_.empty();
  for (const RECT& rect : monitors_) {
    HWND window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST,
                                  kPrivacyClassName, L"", WS_POPUP, rect.left, rect.top, rect.right - rect.left,
                                  rect.bottom - rect.top, nullptr, nullptr, instance, nullptr);
    if (!window) {
      LOG_WARN("privacy screen: cannot create a cover (%lu)", GetLastError());
      failed = true;
      continue;
    }
    // Messages sent while the window is being created arrive before this pointer is set, so
    // window_proc has to cope with a null one.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // A layered window stays invisible until its attributes are set; alpha 255 makes it fully
    // opaque.
    SetLayeredWindowAttributes(window, 0, 255, LWA_ALPHA);
    // Exclusion comes before ShowWindow, so a cover is never visible while it could still appear
    // in a capture. A refused window is destroyed at once because it is not yet in windows_, where
    // close would find it.
    if (!system_.exclude_from_capture(window)) {
      LOG_WARN("privacy screen: capture exclusion refused (%lu)", GetLastError());
      DestroyWindow(window);
      failed = true;
      continue;
    }
    ShowWindow(window, SW_SHOWNA);
    windows_.push_back(window);
  }
  if (failed) {
    close();
    return false;
  }
  LOG_INFO("privacy screen on (%zu monitors)", monitors_.size());
  return true;
}

void PrivacyScreen::setText(const std::wstring& text) {
  text_ = text;
  for (HWND window : windows_) InvalidateRect(window, nullptr, FALSE);
}

// The pointer is cleared before the window is destroyed, so messages sent during destruction no
// longer reach this object. The text stays, and calling close with no covers does nothing.
void PrivacyScreen::close() {
  for (HWND window : windows_) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
  }
  windows_.clear();
  monitors_.clear();
}

bool PrivacyScreen::is_cover(HWND window) const {
  return std::find(windows_.begin(), windows_.end(), window) != windows_.end();
}

void PrivacyScreen::refresh() {
  if (windows_.empty()) return;
  const std::vector<RECT> now = system_.monitors();
  bool same = now.size() == monitors_.size();
  // Rectangles are compared by position in the list, so the same monitors reported in another
  // order also lead to a rebuild.
  for (size_t i = 0; same && i < now.size(); ++i) same = same_rect(now[i], monitors_[i]);
  if (same) {
    bool raised = false;
    for (HWND cover : windows_) {
      RECT cover_rect{};
      GetWindowRect(cover, &cover_rect);
      // Walks upwards from the cover through the windows stacked above it and stops at the first
      // visible foreign window that overlaps it. This program's windows are skipped; otherwise its
      // own dialogs, which belong above the covers, would cause a raise on every call.
      for (HWND above = GetWindow(cover, GW_HWNDPREV); above; above = GetWindow(above, GW_HWNDPREV)) {
        if (!IsWindowVisible(above) || IsIconic(above) || owned_by_us(above)) continue;
        RECT rect{};
        RECT overlap{};
        if (!GetWindowRect(above, &rect) || !IntersectRect(&overlap, &rect, &cover_rect)) continue;
        SetWindowPos(cover, HWND_TOPMOST, 0, 0, 0, 0, kRaiseFlags);
        raised = true;
        break;
      }
    }
    // Nothing was restacked, so this program's own windows are still in their places.
    if (!raised) return;
  } else {
    LOG_INFO("privacy screen: the monitors changed, covering them again");
    // Copied because open assigns to text_ while reading its argument.
    const std::wstring text = text_;
    open(text);
  }
  // The program's own top-most windows (dialogs, toasts) stay above the covers.
  struct Walk {
    const PrivacyScreen* self;
    std::vector<HWND> own;
  } walk{this, {}};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* w = reinterpret_cast<Walk*>(data);
        if (owned_by_us(window) && IsWindowVisible(window) && !w->self->is_cover(window) &&
            (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0) {
          w->own.push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&walk));
  // EnumWindows lists windows from top to bottom, and each raise puts a window on top of the rest.
  // Going backwards therefore keeps their order: for A above B, B is raised first and then A.
  for (auto it = walk.own.rbegin(); it != walk.own.rend(); ++it) {
    SetWindowPos(*it, HWND_TOPMOST, 0, 0, 0, 0, kRaiseFlags);
  }
}

void PrivacyScreen::paint(HWND window) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window, &ps);
  RECT client{};
  GetClientRect(window, &client);
  HBRUSH brush = CreateSolidBrush(kCoverColour);
  FillRect(dc, &client, brush);
  DeleteObject(brush);
  if (!text_.empty()) {
    HFONT font = CreateFontW(-24, 0, 0, 0, 600, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Microsoft YaHei UI");
    HGDIOBJ old = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, kTextColour);
    // DT_VCENTER only centres single lines, so the block is measured first and
    // placed in the middle.
    RECT measure = client;
    DrawTextW(dc, text_.c_str(), static_cast<int>(text_.size()), &measure, DT_CENTER | DT_WORDBREAK | DT_CALCRECT);
    RECT target = client;
    const LONG height = measure.bottom - measure.top;
    // For a client area 1080 high and a text block of 64, top becomes (1080 - 64) / 2 = 508 and
    // bottom 572.
    target.top = client.top + ((client.bottom - client.top) - height) / 2;
    target.bottom = target.top + height;
    DrawTextW(dc, text_.c_str(), static_cast<int>(text_.size()), &target, DT_CENTER | DT_VCENTER | DT_WORDBREAK);
    // The font must be out of the device context before it can be deleted.
    SelectObject(dc, old);
    DeleteObject(font);
  }
  EndPaint(window, &ps);
}

LRESULT CALLBACK PrivacyScreen::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<PrivacyScreen*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_PAINT:
      if (self) {
        self->paint(window);
        return 0;
      }
      break;
    case WM_ERASEBKGND:
      // Claims the background is erased, since paint fills the whole client area itself; erasing
      // first would only add flicker.
      return 1;
    case WM_SETCURSOR:
      SetCursor(LoadCursorW(nullptr, IDC_ARROW));
      return 1;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace kelvaron
