// The texts the host panel derives from what it is given.
#include <cstdio>

#include "app/host/HostPanel.h"
#include "core/base/DisplaySafeText.h"
#include "core/base/SanitizeText.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

// Counted in columns by shortenName: a code unit below 0x2E80 takes one, a higher one two.
constexpr int kNameDisplayWidth = 16;
constexpr size_t kPreviewUnits = 28;
constexpr size_t kPreviewBytes = 512;

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

const PermissionLabel kPermissionLabels[7] = {
    {0x01, L"键盘鼠标"}, {0x02, L"文件传输"}, {0x04, L"剪贴板"},   {0x08, L"隐私屏"},
    {0x10, L"声音和通话"}, {0x20, L"端口转发"}, {0x40, L"远程终端"},
};

std::wstring routeName(int route) {
  switch (route) {
    case 0: return L"本机";
    case 1:
    case 2:
    case 5: return L"直连";
    case 3: return L"经服务器";
    case 4: return L"画面直连";
    case 6: return L"UDP 经服务器";
    default: return L"";
  }
}

std::wstring panelClockText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  wchar_t buffer[48];
  const long long s = seconds;
  // Hours appear only from 3600 seconds on: 3599 gives 59:59 and 3600 gives 1:00:00.
  if (s >= 3600) {
    swprintf(buffer, 48, L"%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    swprintf(buffer, 48, L"%02lld:%02lld", s / 60, s % 60);
  }
  return buffer;
}

// Nine CJK characters reach 18 columns at index 8, so the first eight stay and the ellipsis
// follows; the ellipsis is not counted in the 16.
std::wstring shortenName(const std::wstring& name) {
  int width = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    width += name[i] < 0x2E80 ? 1 : 2;
    if (width <= kNameDisplayWidth) continue;
    size_t cut = i;
    // A surrogate pair whose first half still fitted would be split here, so the cut moves back
    // before it.
    if (cut > 0 && is_low_surrogate(name[cut]) && is_high_surrogate(name[cut - 1])) --cut;
    return name.substr(0, cut) + L"…";
  }
  return name;
}

std::wstring chatPreviewLine(const std::wstring& text) {
  const size_t end = text.find_first_of(L"\r\n\x0085\x2028\x2029");
  // Only the text before the first line break is kept, so a text that opens with one gives an
  // empty preview.
  const std::wstring first = end == std::wstring::npos ? text : text.substr(0, end);
  std::wstring line = utf8_to_wide(sanitize_text(wide_to_utf8(first), kPreviewBytes));
  if (line.size() <= kPreviewUnits) return line;
  // When unit 27 opens a surrogate pair, 27 units are kept instead of 28.
  const size_t keep = is_high_surrogate(line[kPreviewUnits - 1]) ? kPreviewUnits - 1 : kPreviewUnits;
  return line.substr(0, keep) + L"…";
}

std::wstring transferStateText(const HostTransfer& entry) {
  switch (entry.status) {
    case 0: {
      // A zero entry.first would divide by zero, so it reads as 0 percent; 50 of 200 gives 25.
      const uint64_t percent = entry.first == 0 ? 0 : entry.last * 100 / entry.first;
      return format_text(L"传输中 %1%", {std::to_wstring(percent)});
    }
    case 2: return L"失败";
    case 3: return L"已取消";
    // Statuses other than 0, 2 and 3 end here; kinds 0, 3 and 5 read as received, the rest as
    // sent.
    default: {
      const bool received = entry.kind == 0 || entry.kind == 3 || entry.kind == 5;
      return received ? L"已收到" : L"已发出";
    }
  }
}

std::wstring shownName(const std::wstring& name) {
  if (name.empty()) return L"未知设备";
  return display_safe_text(name);
}

}  // namespace kelvaron
