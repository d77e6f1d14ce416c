/*
 * Turns the numeric host and relay states, and the list of served controllers, into the texts and
 * tones the interface shows. The functions keep no state between calls and depend on their
 * arguments alone. Relay texts come from one table, read by relayBanner for the banner and by
 * relayStatus for the status line, and hostStatus uses the latter while the host listens.
 */
#include "app/main/host/HostStatus.h"

#include "core/base/Text.h"

namespace kelvaron {
namespace {

// The banner and the status line have separate tones, which can differ within a row: relay state 4
// has 3 for the banner and 2 for the status line.
struct RelayRow {
  int bannerTone;
  const char* headline;
  const char* detail;
  const char* status;
  int statusTone;
};

// The row's position is the relay state, so the order must not change, and an added row needs the
// upper limit below raised too. States such as -1 or 8 fall back to row 0.
const RelayRow& relayRow(int state) {
  static const RelayRow kRows[] = {
      {1, "", "", "未配置服务器，暂不可连接", 2},
      {1, "正在连接服务器…", "", "正在连接服务器…", 0},
      {0, "已连接服务器", "", "已就绪", 0},
      {2, "无法连接服务器\n暂不可连接", "连不上服务器时无法核验对方身份。网络恢复后自动重连", "无法连接服务器，暂不可连接", 2},
      {3, "设备代码冲突\n跨网络无法连接", "该设备代码已在另一台电脑上在线，请联系管理员", "设备代码冲突，暂不可连接", 2},
      {3, "设备验证失败\n跨网络无法连接", "该设备代码已绑定其他电脑，请联系管理员", "设备验证失败，暂不可连接", 2},
      {3, "设备代码已停用\n无法连接", "如有疑问请联系管理员", "设备代码已停用", 2},
      {2, "服务器暂不可用\n稍后自动重试", "", "服务器暂不可用，暂不可连接", 2},
  };
  return state >= 0 && state <= 7 ? kRows[state] : kRows[0];
}

}  // namespace

RelayBanner relayBanner(int relayState) {
  const RelayRow& row = relayRow(relayState);
  return {row.bannerTone, utf8_to_wide(row.headline), utf8_to_wide(row.detail)};
}

HostStatusLine relayStatus(int relayState) {
  const RelayRow& row = relayRow(relayState);
  return {row.statusTone, utf8_to_wide(row.status)};
}

HostStatusLine hostStatus(int hostState, uint8_t relayState, bool listen) {
  switch (hostState) {
    case 1: return relayStatus(relayState);
    case 2: return {2, utf8_to_wide("收到连接请求")};
    case 3: return {4, utf8_to_wide("正在被控制")};
    default: return listen ? HostStatusLine{2, utf8_to_wide("远程控制未启动")} : HostStatusLine{1, utf8_to_wide("远程控制已关闭")};
  }
}

// The wording says watching only if every controller is view-only; one that controls is enough for
// the other form. With A and B served, B controlling and a voice call on the main session, the
// result is "语音通话中 · 正在被 A 等 2 人控制". The route appears only for a single controller on the main
// session without a voice call.
std::wstring servingStatusLine(const std::vector<ServedController>& served, bool mainServing, bool voiceLive,
                               const std::wstring& route) {
  if (served.empty()) return {};
  const std::wstring first = served.front().name.empty() ? utf8_to_wide("未知设备") : served.front().name;
  bool viewOnly = true;
  for (const ServedController& c : served) viewOnly = viewOnly && c.viewOnly;
  const std::wstring voice = mainServing && voiceLive ? utf8_to_wide("语音通话中 · ") : std::wstring();
  if (served.size() == 1) {
    if (mainServing && voiceLive) {
      return format_text(utf8_to_wide(viewOnly ? "语音通话中 · %1（仅观看）" : "语音通话中 · %1"), {first});
    }
    std::wstring line = format_text(utf8_to_wide(viewOnly ? "%1 正在观看" : "正在被 %1 控制"), {first});
    if (mainServing && !route.empty()) line += L"  ·  " + route;
    return line;
  }
  return voice + format_text(utf8_to_wide(viewOnly ? "%1 等 %2 人正在观看" : "正在被 %1 等 %2 人控制"),
                             {first, std::to_wstring(served.size())});
}

// A count of 0 would read like 1, so the caller has to rule it out, as hostStatusText does by
// returning early.
std::wstring servingTrayTip(size_t count, bool allViewOnly) {
  if (count > 1) {
    return format_text(utf8_to_wide(allViewOnly ? "正在被 %1 人远程观看" : "正在被 %1 人远程控制"), {std::to_wstring(count)});
  }
  return utf8_to_wide(allViewOnly ? "正在被远程观看" : "正在被远程控制");
}

std::wstring trayStatus(int hostState, bool listen) {
  if (hostState == 3) return utf8_to_wide("正在被远程控制");
  if (hostState == 1 || hostState == 2) return {};
  return utf8_to_wide(listen ? "远程控制未启动" : "远程控制已关闭");
}

}  // namespace kelvaron
