// The popup menu a thread is tracking (TrackPopupMenu), found from another
// thread: header-only, so that the gallery fixture can use it too.
#pragma once

#include <windows.h>

#include <cwchar>

namespace kvtest {

// The visible menu window ("#32768") of the thread, waiting up to `timeout_ms`;
// null when none appeared.
inline HWND wait_tracked_menu(DWORD thread, DWORD timeout_ms = 20000) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    HWND found = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND hwnd, LPARAM param) -> BOOL {
          wchar_t name[16] = {};
          GetClassNameW(hwnd, name, 16);
          if (wcscmp(name, L"#32768") != 0 || !IsWindowVisible(hwnd)) return TRUE;
          *reinterpret_cast<HWND*>(param) = hwnd;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (found || GetTickCount64() >= deadline) return found;
    Sleep(10);
  }
}

}  // namespace kvtest
