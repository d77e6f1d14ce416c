#include "app/main/host/AccessRequest.h"

#include <algorithm>
#include <climits>

#include "app/host/HostPanel.h"
#include "core/base/DisplaySafeText.h"
#include "core/base/Text.h"
#include "engine/host/AdmittedMode.h"

namespace kelvaron {

namespace {

// A request to watch starts without input, port forwarding and the
// terminal, and without the clipboard.
constexpr uint32_t kWatchRemoves = 0x61 | kPermClipboard;
constexpr uint32_t kFilesOnlyMode = 0x80000;
constexpr int32_t kAccessArmMs = 1200;

}  // namespace

std::wstring accessHint(size_t queued) {
  std::wstring hint = L"需由本机用户操作";
  if (queued > 1) hint += format_text(L" · 另有 %1 个请求", {std::to_wstring(queued - 1)});
  return hint;
}

uint32_t accessOfferedBits(const AuthRequest& r, bool guest) {
  // The host grants no more than the mode can use, whatever is ticked: a
  // file-transfer request offers only files, a request to watch no input.
  return (guest ? kGuestPermissionMask : kMainPermissionMask) & mode_permissions(mode_of_hello(r.mode_bits));
}

DialogSpec accessRequestSpec(const AuthRequest& r, bool guest, int served, size_t queued, int64_t leftMs, bool held) {
  DialogSpec spec;
  spec.title = served > 0 ? L"新的连接请求" : L"连接请求";
  spec.icon = static_cast<Icon>(100);
  spec.peerName = shownName(r.name);
  // Both mode flags at once read as watching.
  spec.peerDetail = (r.mode_bits & kHelloWatchOnly) != 0 ? L"请求观看"
                    : (r.mode_bits & kFilesOnlyMode) != 0 ? L"请求文件传输"
                                                          : L"请求远程控制";
  std::wstring detail;
  if (r.via_relay) {
    detail = L"经服务器";
  } else if (!r.address.empty()) {
    detail = format_text(L"直连 · %1", {display_safe_text(r.address)});
  }
  if (!r.short_fp.empty()) {
    if (!detail.empty()) detail += L"\n";
    detail += L"设备指纹 " + display_safe_text(r.short_fp);
  }
  spec.peerNote = detail;
  if (served > 0) {
    spec.detailLabel = format_text(L"已有 %1 人在控制本机", {std::to_wstring(served)});
    spec.detailText = L"允许后将与其共同操作";
  }
  const uint32_t offered = accessOfferedBits(r, guest);
  uint32_t proposed = r.permissions & kMainPermissionMask;
  if ((r.mode_bits & kHelloWatchOnly) != 0) proposed &= ~kWatchRemoves;
  for (const PermissionLabel& p : kPermissionLabels) {
    if ((offered & p.bit) == 0) continue;
    spec.options.push_back(DialogOption{p.label, (proposed & p.bit) != 0,
                                        static_cast<uint8_t>((p.bit & kSensitivePermissions) != 0 ? 1 : 0)});
  }
  spec.optionsTitle = L"授予权限：";
  spec.sensitiveOptionsTitle = L"敏感权限：";
  spec.okText = L"允许";
  spec.cancelText = L"拒绝";
  spec.focusCancel = true;
  spec.hint = accessHint(queued);
  spec.countdownMs = static_cast<int32_t>(std::clamp<int64_t>(leftMs, 0, INT32_MAX));
  spec.countdownFormat = L"%1 秒后自动拒绝";
  spec.okDelayMs = kAccessArmMs;
  spec.holdCancel = held;
  spec.placement = 1;
  spec.localOnly = true;
  return spec;
}

}  // namespace kelvaron
