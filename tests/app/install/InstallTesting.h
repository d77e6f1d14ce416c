// What the installation tests share: a test install root of their own, the
// shell links and registry values read back as the system reads them.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <optional>
#include <string>

#include "support/TestSupport.h"

namespace kvtest {

// How long a child run of the program may take on a loaded machine.
constexpr DWORD kChildWaitMs = 120000;

// The program under test, beside the test programs.
inline std::wstring program() { return exe_dir() + L"\\kelvaron.exe"; }

struct ComApartment {
  ComApartment() : hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  HRESULT hr;
};

// KELVARON_INSTALL_ROOT pointed at a fresh folder on C: for the object's
// lifetime; the folder and the test entries under HKEY_CURRENT_USER go with it.
class InstallRoot {
 public:
  InstallRoot() : env_(L"KELVARON_INSTALL_ROOT", dir_.path()) {}
  ~InstallRoot() { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Kelvaron-test"); }
  const std::wstring& path() const { return dir_.path(); }
  std::wstring operator/(const std::wstring& name) const { return dir_ / name; }
  std::wstring last_component() const { return path().substr(path().find_last_of(L'\\') + 1); }
  std::wstring user_key() const { return L"Software\\Kelvaron-test\\Uninstall\\" + last_component() + L"-user"; }

 private:
  TempDir dir_;
  EnvOverride env_;
};

// Every line the program logged with `local_app_data` as its LOCALAPPDATA.
inline std::string logged_lines(const std::wstring& local_app_data) {
  std::string all;
  WIN32_FIND_DATAW found{};
  const std::wstring logs = local_app_data + L"\\Kelvaron\\logs";
  HANDLE search = FindFirstFileW((logs + L"\\*.log").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return all;
  do {
    all += read_file(logs + L"\\" + found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return all;
}

struct Shortcut {
  std::wstring target, arguments, description, folder, icon;
  int icon_index = -1;
};

// Loads a shortcut file back the way the shell reads it.
inline std::optional<Shortcut> load_shortcut(const std::wstring& path) {
  Microsoft::WRL::ComPtr<IShellLinkW> link;
  Microsoft::WRL::ComPtr<IPersistFile> file;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&link))) ||
      FAILED(link.As(&file)) || FAILED(file->Load(path.c_str(), STGM_READ))) {
    return std::nullopt;
  }
  Shortcut out;
  wchar_t text[1024];
  if (FAILED(link->GetPath(text, 1024, nullptr, SLGP_RAWPATH))) return std::nullopt;
  out.target = text;
  if (FAILED(link->GetArguments(text, 1024))) return std::nullopt;
  out.arguments = text;
  if (FAILED(link->GetDescription(text, 1024))) return std::nullopt;
  out.description = text;
  if (FAILED(link->GetWorkingDirectory(text, 1024))) return std::nullopt;
  out.folder = text;
  if (FAILED(link->GetIconLocation(text, 1024, &out.icon_index))) return std::nullopt;
  out.icon = text;
  return out;
}

// A value under `key` (64-bit view) with its type; nullopt when missing.
struct RegValue {
  DWORD type = 0;
  std::wstring text;
  DWORD number = 0;
};
inline std::optional<RegValue> read_value(HKEY root, const std::wstring& key, const wchar_t* name) {
  wchar_t buffer[4096] = {};
  DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
  RegValue value;
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY, &value.type, buffer,
                   &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (value.type == REG_DWORD) {
    value.number = *reinterpret_cast<DWORD*>(buffer);
  } else {
    value.text = buffer;
  }
  return value;
}

inline bool key_exists(HKEY root, const std::wstring& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

inline void put_text(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& text,
                     DWORD type = REG_SZ) {
  HKEY handle = nullptr;
  RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &handle, nullptr);
  RegSetValueExW(handle, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
}

inline bool copy_file(const std::wstring& from, const std::wstring& to) {
  return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

}  // namespace kvtest
