/*
 * Checks and cuts names and paths as plain text, without touching the disk. One character test
 * serves both the detection and the masking of control characters, so the two agree on the set.
 * The path functions look for separators by position and treat a drive root apart, since it must
 * keep its backslash.
 */
#include "app/transfer/TransferNames.h"

#include "core/base/Paths.h"

namespace kelvaron {

namespace {

bool is_control(wchar_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F || c == 0xFEFF) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F && c != 0x2065) return true;
  return c >= 0xFFF9 && c <= 0xFFFB;
}

wchar_t ascii_lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }

}  // namespace

bool has_control_chars(const std::wstring& text) {
  for (wchar_t c : text) {
    if (is_control(c)) return true;
  }
  return false;
}

std::wstring mask_control_chars(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& c : out) {
    if (is_control(c)) c = 0xFFFD;
  }
  return out;
}

// The first failed check gives the message, so the order matters: back() needs a name that is not
// empty, and "." must be caught before the test for a final dot. A name of 180 units passes, one
// of 181 does not.
std::wstring validateFileName(const std::wstring& name) {
  if (name.empty()) return L"名称不能为空";
  if (has_control_chars(name)) return L"名称不能包含控制字符";
  if (name.find_first_of(L"\\/:*?\"<>|") != std::wstring::npos) return L"名称不能包含 \\ / : * ? \" < > |";
  if (name == L"." || name == L"..") return L"名称不能为 . 或 ..";
  if (name.back() == L'.' || name.back() == L' ') return L"名称不能以点或空格结尾";
  if (name.size() > kMaxTypedNameUnits) return L"名称过长（最多 " + std::to_wstring(kMaxTypedNameUnits) + L" 字）";
  if (sanitize_file_name(name) != name) return L"CON、NUL、COM1 等为系统保留名称";
  return {};
}

std::wstring parentFolder(const std::wstring& path) {
  if (path.empty()) return {};
  std::wstring p = path;
  while (p.size() > 3 && p.back() == L'\\') p.pop_back();
  if (p.size() <= 3) return {};
  const size_t slash = p.rfind(L'\\');
  if (slash == std::wstring::npos || slash <= 1) return {};
  std::wstring parent = p.substr(0, slash);
  // For "C:\a" the cut leaves "C:", which Windows reads as the drive's current folder, so the
  // backslash is put back.
  if (parent.size() == 2 && parent[1] == L':') parent += L'\\';
  return parent;
}

std::wstring finalComponent(const std::wstring& path) {
  const size_t sep = path.find_last_of(L"\\/");
  return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

std::wstring commonFolder(const std::wstring& a, const std::wstring& b, bool slashToo) {
  const auto separator = [slashToo](wchar_t c) { return c == L'\\' || (slashToo && c == L'/'); };
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  size_t lastSep = std::wstring::npos;
  while (i < n && ascii_lower(a[i]) == ascii_lower(b[i])) {
    if (separator(a[i])) lastSep = i;
    ++i;
  }
  // One path ran out. "C:\da" and "C:\data" agree for five units, but the second goes on with "t",
  // so the result falls back to the last separator and is "C:\".
  if (i == n) {
    const bool aEnds = i == a.size() || separator(a[i]);
    const bool bEnds = i == b.size() || separator(b[i]);
    if (aEnds && bEnds) return a.substr(0, i);
  }
  if (lastSep == std::wstring::npos) return {};
  // A separator right after a drive's colon stays: the drive root.
  if (lastSep == 2 && a[1] == L':') return a.substr(0, 3);
  return a.substr(0, lastSep);
}

}  // namespace kelvaron
