// Small helpers the entry's tests share: registry times, a pipe staged as
// another account's, and window titles.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <string>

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

}  // namespace kvtest
