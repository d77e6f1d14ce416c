/*
 * Answers the snapshot command in three steps: match the prefix, check the folder by its text
 * alone, then create it and hand it to the toolkit to save the windows. The check runs before
 * anything touches the disk, so a refused path leaves no trace but a warning.
 */
#include "app/shell/AppSnapshot.h"

#include <windows.h>

#include <cwctype>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "ui/window/Window.h"

namespace kelvaron {
namespace {

constexpr char kSnapCommand[] = "app\tsnap:";

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// CON, PRN, AUX, NUL, COM1..9, LPT1..9, with or without an extension.
bool is_device_name(const std::wstring& component) {
  // Cutting at the first dot and trimming spaces makes "nul.txt" and "COM1 .log" match as well,
  // since Windows may still resolve such names to the device.
  std::wstring base = component.substr(0, component.find(L'.'));
  while (!base.empty() && (base.back() == L' ')) base.pop_back();
  for (wchar_t& c : base) c = static_cast<wchar_t>(std::towupper(c));
  if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL") return true;
  return base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0) &&
         base[3] >= L'1' && base[3] <= L'9';
}

}  // namespace

bool is_snapshot_folder(const std::wstring& folder) {
  if (folder.size() < 3 || folder.size() > kMaxSnapshotFolder) return false;
  const wchar_t drive = folder[0];
  if (!((drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z'))) return false;
  if (folder[1] != L':' || !is_separator(folder[2])) return false;
  size_t start = 3;
  // Each component is checked, not just the last. Doubled or trailing separators give empty
  // components, which pass, so "C:\" alone is accepted.
  while (start <= folder.size()) {
    size_t end = start;
    while (end < folder.size() && !is_separator(folder[end])) ++end;
    const std::wstring component = folder.substr(start, end - start);
    if (!component.empty() && is_device_name(component)) return false;
    if (component.find(L':') != std::wstring::npos) return false;  // alternate streams
    start = end + 1;
  }
  return true;
}

bool run_app_snapshot(const std::string& text) {
  const size_t prefix = sizeof(kSnapCommand) - 1;
  // False means the text is some other command; a refused folder still returns true below, because
  // the command was recognised.
  if (text.compare(0, prefix, kSnapCommand) != 0) return false;
  const std::wstring folder = utf8_to_wide(text.substr(prefix));
  if (!is_snapshot_folder(folder)) {
    LOG_WARN("snap: refused folder \"%ls\" (an absolute drive path of at most %zu characters is required)",
             folder.c_str(), kMaxSnapshotFolder);
    return true;
  }
  // The result is ignored because the call also fails when the folder already exists. Only the
  // last level is created.
  CreateDirectoryW(folder.c_str(), nullptr);
  const int count = ui::Window::SnapshotAll(folder);
  LOG_INFO("snap: %d window(s) saved to %ls", count, folder.c_str());
  return true;
}

}  // namespace kelvaron
