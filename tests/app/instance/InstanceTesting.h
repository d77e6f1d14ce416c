// Small helpers the tests of the program's own processes share: registry
// times, a pipe staged as another account's, window titles, another
// process's windows and keys pressed into them.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <string>

#include "support/UiWindowTest.h"

namespace kvtest {

// When a key under HKEY_CURRENT_USER was last written; zero when it is missing.
inline FILETIME key_last_write(const std::wstring& key) {
  FILETIME t{};
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) == ERROR_SUCCESS) {
    RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     &t);
    RegCloseKey(handle);
  }
  return t;
}

// A blocking pipe instance of that name owned by SYSTEM, as a server of
// another account would hold it (Wine lets any process create one).
inline HANDLE stage_foreign_pipe(const std::wstring& name) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYD:(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr)) {
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 16, 4096, 0, &sa);
  LocalFree(sd);
  return pipe;
}

// How many bytes a client wrote into a staged pipe before it went away.
inline DWORD bytes_left_in(HANDLE pipe) {
  ConnectNamedPipe(pipe, nullptr);  // the client has come and gone
  char bytes[16];
  DWORD got = 0;
  ReadFile(pipe, bytes, sizeof bytes, &got, nullptr);
  return got;
}

inline std::wstring window_title(HWND window) {
  wchar_t title[128] = {};
  GetWindowTextW(window, title, 128);
  return title;
}

// A top-level window of the class that belongs to the process.
inline HWND window_of(DWORD pid, const wchar_t* class_name) {
  struct Search {
    DWORD pid;
    const wchar_t* class_name;
    HWND found;
  } search{pid, class_name, nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t name[64] = {};
        GetClassNameW(hwnd, name, 64);
        if (owner == s->pid && wcscmp(name, s->class_name) == 0) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// One key, pressed into a window of another process once it is in front.
inline void press_in(HWND window, WORD vk) {
  pump_until([&] {
    SetForegroundWindow(window);
    return GetForegroundWindow() == window;
  });
  INPUT in[2] = {};
  for (INPUT& i : in) {
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = vk;
    i.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  }
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof(INPUT));
}

}  // namespace kvtest
