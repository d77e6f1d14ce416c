// The progress dialog shows the program's icon: the shell sets its own on the
// dialog's window, so the window is subclassed and answers WM_GETICON and
// WM_SETICON with ours.
#include <shobjidl.h>
#include <wrl/client.h>

#include "app/shell/ProgramIcon.h"
#include "core/base/WindowDpi.h"

namespace kelvaron {

namespace {

constexpr wchar_t kSmallIconProp[] = L"Kelvaron.Progress.SmallIcon";
constexpr wchar_t kBigIconProp[] = L"Kelvaron.Progress.BigIcon";
constexpr wchar_t kProcProp[] = L"Kelvaron.Progress.Proc";

using MetricsForDpi = int(WINAPI*)(int, UINT);

int metric(int index, UINT dpi) {
  // Looked up at run time because older Windows versions lack the function; the fallback is the
  // system-wide metric, which ignores the window's DPI. The lookup happens once.
  static const MetricsForDpi forDpi =
      reinterpret_cast<MetricsForDpi>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetSystemMetricsForDpi"));
  return forDpi ? forDpi(index, dpi) : GetSystemMetrics(index);
}

LRESULT CALLBACK progress_icon_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  const WNDPROC saved = reinterpret_cast<WNDPROC>(GetPropW(hwnd, kProcProp));
  if (message == WM_GETICON || message == WM_SETICON) {
    // Only ICON_BIG selects the big icon, so ICON_SMALL and ICON_SMALL2 both get the small one.
    const HANDLE icon = GetPropW(hwnd, wParam == ICON_BIG ? kBigIconProp : kSmallIconProp);
    if (icon) {
      if (message == WM_GETICON) return reinterpret_cast<LRESULT>(icon);
      // The handle in lParam is dropped and ours is set in its place, without passing through the
      // saved procedure, so the shell cannot put its own icon back.
      return DefWindowProcW(hwnd, WM_SETICON, wParam, reinterpret_cast<LPARAM>(icon));
    }
  } else if (message == WM_NCDESTROY) {
    // This is the last message a window gets, so the properties are removed here. The saved
    // procedure was read at the top and can still receive the message below.
    if (saved) SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(saved));
    RemovePropW(hwnd, kSmallIconProp);
    RemovePropW(hwnd, kBigIconProp);
    RemovePropW(hwnd, kProcProp);
  }
  return saved ? CallWindowProcW(saved, hwnd, message, wParam, lParam) : DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

// Needs a dialog that already has its window, so SystemProgress::open calls it after
// StartProgressDialog. Call it once per window: a second call would save progress_icon_proc as its
// own predecessor. On failure the shell's icons simply stay.
void set_progress_icons(IOperationsProgressDialog* dialog) {
  Microsoft::WRL::ComPtr<IOleWindow> ole;
  if (!dialog || FAILED(dialog->QueryInterface(IID_PPV_ARGS(ole.GetAddressOf())))) return;
  HWND window = nullptr;
  if (FAILED(ole->GetWindow(&window)) || !window) return;
  const UINT dpi = dpiForWindow(window);
  const HICON small = load_app_icon(metric(SM_CXSMICON, dpi));
  const HICON big = load_app_icon(metric(SM_CXICON, dpi));
  if (!small || !big) return;
  SetPropW(window, kSmallIconProp, small);
  SetPropW(window, kBigIconProp, big);
  // The properties go in before the procedure is swapped, because progress_icon_proc depends on
  // them from its first message.
  SetPropW(window, kProcProp, reinterpret_cast<HANDLE>(GetWindowLongPtrW(window, GWLP_WNDPROC)));
  SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&progress_icon_proc));
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
}

}  // namespace kelvaron
