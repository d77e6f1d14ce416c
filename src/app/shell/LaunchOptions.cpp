/*
 * Turns the argument list of a launch into a cleaned LaunchOptions, and such options back into a
 * command line for a restart. Parsing walks the arguments once: a link fills several fields
 * together, and any other argument is looked up in a table whose entries know whether they take a
 * value and how to clean and store it. Rules that span several fields are applied after the walk,
 * so the order of the arguments cannot get round them.
 */
#include "app/shell/LaunchOptions.h"

#include <windows.h>

#include <cwchar>

#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "core/store/DeepLink.h"

namespace kelvaron {
namespace {

// Printable ASCII without the double quote, at most `limit` characters kept.
std::wstring printable(const std::wstring& text, size_t limit) {
  // Unwanted characters are dropped, not replaced, and the limit counts only those kept: with a
  // limit of 3, a"bcd becomes abc.
  std::wstring out;
  for (wchar_t c : text) {
    if (out.size() >= limit) break;
    if (c >= 0x20 && c <= 0x7E && c != L'"') out += c;
  }
  return out;
}

std::wstring full_path(const std::wstring& text) {
  if (text.empty()) return text;
  wchar_t buffer[kLaunchPathBufferChars];
  const DWORD n = GetFullPathNameW(text.c_str(), kLaunchPathBufferChars, buffer, nullptr);
  // When the buffer is too small the call returns the size it needs, which is not below the
  // buffer's size, and 0 means failure. In both cases the text is kept as given. The path need not
  // exist.
  if (n >= 1 && n < kLaunchPathBufferChars) return std::wstring(buffer, n);
  return text;
}

// Reads leading digits and ignores the rest: 80x gives 80, and text without a number gives 0.
// Values too large are capped by wcstol and then fall to the range checks at the end of
// parse_launch_options.
int number(const std::wstring& text) { return static_cast<int>(wcstol(text.c_str(), nullptr, 10)); }

// The scheme is matched in any letter case, unlike the switches.
bool starts_with_link_scheme(const std::wstring& arg) {
  static const wchar_t kScheme[] = L"kelvaron:";
  const size_t n = wcslen(kScheme);
  return arg.size() >= n && _wcsnicmp(arg.c_str(), kScheme, n) == 0;
}

enum class Kind { Flag, Value };

// `store` is a plain function pointer, so the lambdas in the table must not capture anything. For
// a flag it is called with empty text, which it ignores.
struct Switch {
  const wchar_t* name;
  Kind kind;
  void (*store)(LaunchOptions&, const std::wstring&);
};

// In the order arguments are compared with them.
const Switch kSwitches[] = {
    {L"--from-link", Kind::Flag, [](LaunchOptions& o, const std::wstring&) { o.from_link = true; }},
    {L"--profile", Kind::Value,
     [](LaunchOptions& o, const std::wstring& v) { o.profile = printable(v, kMaxLaunchProfileChars); }},
    {L"--port", Kind::Value, [](LaunchOptions& o, const std::wstring& v) { o.port = number(v); }},
    {L"--connect", Kind::Value,
     [](LaunchOptions& o, const std::wstring& v) { o.connect = printable(v, kMaxLaunchConnectChars); }},
    {L"--code", Kind::Value, [](LaunchOptions& o, const std::wstring& v) { o.code = printable(v, kMaxLaunchCodeChars); }},
    {L"--view-only", Kind::Flag, [](LaunchOptions& o, const std::wstring&) { o.view_only = true; }},
    {L"--files", Kind::Flag, [](LaunchOptions& o, const std::wstring&) { o.files = true; }},
    {L"--wake", Kind::Value, [](LaunchOptions& o, const std::wstring& v) { o.wake = printable(v, kMaxLaunchWakeChars); }},
    {L"--devices", Kind::Value,
     [](LaunchOptions& o, const std::wstring& v) { o.devices = printable(v, kMaxLaunchDevicesChars); }},
    {L"--app", Kind::Value, [](LaunchOptions& o, const std::wstring& v) { o.app = printable(v, kMaxLaunchAppChars); }},
    {L"--tray", Kind::Flag, [](LaunchOptions& o, const std::wstring&) { o.tray = true; }},
    {L"--no-elevate", Kind::Flag, [](LaunchOptions& o, const std::wstring&) { o.no_elevate = true; }},
    {L"--page", Kind::Value, [](LaunchOptions& o, const std::wstring& v) { o.page = number(v); }},
    {L"--send", Kind::Value, [](LaunchOptions& o, const std::wstring& v) { o.send = full_path(v); }},
    {L"--dest", Kind::Value, [](LaunchOptions& o, const std::wstring& v) { o.dest = full_path(v); }},
    {L"--pull", Kind::Value, [](LaunchOptions& o, const std::wstring& v) { o.pull = v; }},
    {L"--xfer", Kind::Value, [](LaunchOptions& o, const std::wstring& v) { o.xfer = printable(v, kMaxLaunchXferChars); }},
    {L"--session", Kind::Value,
     [](LaunchOptions& o, const std::wstring& v) { o.session = printable(v, kMaxLaunchSessionChars); }},
    {L"--transfer", Kind::Flag, [](LaunchOptions& o, const std::wstring&) { o.transfer = true; }},
    {L"--from-service", Kind::Flag, [](LaunchOptions& o, const std::wstring&) { o.from_service = true; }},
    {L"--system-host", Kind::Flag, [](LaunchOptions& o, const std::wstring&) { o.system_host = true; }},
};

}  // namespace

// When a field is set more than once the last argument wins, since each store overwrites the one
// before.
LaunchOptions parse_launch_options(const std::vector<std::wstring>& args) {
  LaunchOptions o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    // A link replaces target, view_only and files together, so a --files given before it does not
    // survive a link without that mode. A link that cannot be parsed changes nothing.
    if (starts_with_link_scheme(arg)) {
      DeepLink link;
      if (parse_deep_link(wide_to_utf8(arg), &link)) {
        o.connect = utf8_to_wide(link.target);
        o.view_only = link.view_only;
        o.files = link.files;
        o.from_link = true;
      }
      continue;
    }
    for (const Switch& s : kSwitches) {
      if (arg != s.name) continue;
      if (s.kind == Kind::Flag) {
        s.store(o, {});
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the value whatever it looks like, and the loop then skips
        // it: "--connect --tray" sets the target to --tray and leaves the tray flag off.
        s.store(o, args[++i]);
      } else {
        s.store(o, {});
      }
      break;
    }
  }
  // Service agents always start in the tray without elevating. Without --from-service,
  // --system-host has no effect, whichever of the two came first.
  if (o.from_service) {
    o.tray = true;
    o.no_elevate = true;
  } else {
    o.system_host = false;
  }
  if (o.from_link) o.code.clear();  // a link never carries a password
  // Out-of-range numbers fall back to "not given" instead of being clamped: port 70000 becomes 0,
  // page 7 becomes -1.
  if (o.port < 0 || o.port > 65535) o.port = 0;
  if (o.page < 0 || o.page > kMaxLaunchPage) o.page = -1;
  return o;
}

// Fields at their "not given" value are left out, so parsing the line gives the defaults back.
// Page 0 is a real page and is written, while port 0 is not.
std::wstring launch_command_line(const LaunchOptions& o) {
  std::wstring line;
  auto add = [&line](const std::wstring& part) {
    if (!line.empty()) line += L' ';
    line += part;
  };
  if (!o.profile.empty()) add(L"--profile " + quote_argument(o.profile));
  if (o.port != 0) add(L"--port " + std::to_wstring(o.port));
  if (!o.connect.empty()) add(L"--connect " + quote_argument(o.connect));
  if (o.view_only) add(L"--view-only");
  if (o.files) add(L"--files");
  // Carries the mark over, so that the restarted process still treats the target as coming from a
  // link.
  if (o.from_link) add(L"--from-link");
  if (o.tray) add(L"--tray");
  if (o.page >= 0) add(L"--page " + std::to_wstring(o.page));
  return line;
}

}  // namespace kelvaron
