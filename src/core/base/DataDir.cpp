/*
 * Builds the data folder path from the shell's folder and the global profile name, creating
 * folders on the way. The remembered settings text is stored with the path it belonged to, and
 * that path is compared with a freshly built one on reading. The profile name must therefore be
 * set before the first path is built, and it has no lock of its own.
 */
#include "core/base/DataDir.h"

#include <windows.h>
#include <shlobj.h>

#include <mutex>

namespace kelvaron {

namespace {

// Written once at start-up before other threads exist, read afterwards.
std::wstring g_profile_name;

// Path and text change together under one lock, so a reader cannot pair one file's path with
// another's text.
struct RememberedSettings {
  std::mutex mutex;
  std::wstring path;  // under mutex
  std::string text;   // under mutex
};

RememberedSettings& remembered() {
  static RememberedSettings r;
  return r;
}

// Letters and digits as the system's Unicode character types count them, so
// names in any script survive.
bool is_letter_or_digit(wchar_t c) {
  WORD type = 0;
  if (!GetStringTypeW(CT_CTYPE1, &c, 1, &type)) return false;
  return (type & (C1_ALPHA | C1_DIGIT)) != 0;
}

std::wstring settings_path() { return data_dir() + L"\\settings.json"; }

}  // namespace

// Dots, blanks and separators are dropped, so the result adds a single folder level: "..\Work 1"
// becomes "Work1". The limit counts kept characters, not those read.
std::wstring clean_profile_name(std::wstring_view raw) {
  std::wstring name;
  for (wchar_t c : raw) {
    if (name.size() == kMaxProfileNameChars) break;
    if (c == L'-' || c == L'_' || is_letter_or_digit(c)) name.push_back(c);
  }
  return name;
}

void set_profile_name(std::wstring_view raw) { g_profile_name = clean_profile_name(raw); }

const std::wstring& profile_name() { return g_profile_name; }

std::wstring profile_data_dir(const std::wstring& base) {
  std::wstring dir = base.empty() ? std::wstring(L".") : base + L"\\Kelvaron";
  // CreateDirectoryW makes only the last level of a path, so each parent is created before its
  // child.
  CreateDirectoryW(dir.c_str(), nullptr);
  if (!g_profile_name.empty()) {
    dir += L"\\profiles";
    CreateDirectoryW(dir.c_str(), nullptr);
    dir += L"\\" + g_profile_name;
    CreateDirectoryW(dir.c_str(), nullptr);
  }
  return dir;
}

std::wstring data_dir() {
  std::wstring base;
  PWSTR folder = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder)) && folder != nullptr)
    base = folder;
  // Freed whether or not the lookup succeeded; CoTaskMemFree accepts null.
  CoTaskMemFree(folder);
  return profile_data_dir(base);
}

void note_settings_text(const std::string& text) {
  // Built before the lock is taken, so the mutex is not held during the shell lookup and folder
  // creation.
  std::wstring path = settings_path();
  RememberedSettings& r = remembered();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.path = std::move(path);
  r.text = text;
}

bool remembered_settings_text(std::string* out) {
  const std::wstring path = settings_path();
  RememberedSettings& r = remembered();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.text.empty() || r.path != path || out == nullptr) return false;
  *out = r.text;
  return true;
}

}  // namespace kelvaron
