/*
 * Turns raw session statistics into the display texts and the quality level that the card and the
 * chip show. stats_figures() fills three sections in a fixed order, which the card relies on when
 * it draws the running time in the first row. Without a session it returns the same rows with
 * dashes and the status text as title. Apart from the system name, which is kept after the first
 * call, the results are built afresh from the arguments.
 */
#include <algorithm>
#include <cstdio>

#include "app/session/SessionPane.h"
#include "app/session/StatsCard.h"
#include "core/api/ApiBase.h"
#include "core/base/Log.h"
#include "core/base/SystemVersion.h"
#include "core/base/Text.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

namespace {

constexpr wchar_t kNone[] = L"—";

std::wstring route_text(const SessionHud& h) {
  if (h.udp) {
    if (h.relayed_udp) return L"UDP 经服务器";
    if (!h.relay_session || h.all_udp) return L"UDP 直连";
    return L"UDP 直连 + 经服务器";
  }
  return h.relay_session ? L"经服务器" : L"TCP";
}

// The remote side's hardware use counts as encoding, this side's as decoding.
std::wstring acceleration_text(const SessionHud& h) {
  if (h.host_hw && h.decoder_hw) return L"编码、解码";
  if (h.decoder_hw) return L"仅解码";
  if (h.host_hw) return L"仅编码";
  return L"未启用";
}

// 999 stays "999 kbps"; 1000 becomes "1.0 Mbps".
std::wstring bandwidth_text(int kbps) {
  if (kbps > 999) {
    wchar_t buf[32];
    swprintf(buf, 32, L"%.1f Mbps", kbps / 1000.0);
    return buf;
  }
  return format_text(L"%1 kbps", {std::to_wstring(kbps)});
}

std::wstring loss_text(int tenths) {
  wchar_t buf[32];
  swprintf(buf, 32, L"%.1f%%", tenths / 10.0);
  return buf;
}

}  // namespace

// The delay sets the best level possible and the loss lowers it: 30 ms with a loss of 50 (5.0%)
// gives 3, and 120 ms without loss gives 2. A loss of 200 or more gives 1 at any delay, as does a
// delay above 250 ms.
int stats_level(int rtt, int loss) {
  if (rtt <= 40) return loss <= 19 ? 4 : loss <= 79 ? 3 : loss < 200 ? 2 : 1;
  if (rtt <= 100) return loss <= 79 ? 3 : loss < 200 ? 2 : 1;
  if (rtt <= 250) return loss < 200 ? 2 : 1;
  return 1;
}

std::wstring windows_name(uint32_t major, uint32_t, uint32_t build) {
  return format_text(L"%1 %2-bit", {windows_product_name(major, build), L"64"});
}

std::wstring local_windows_name() {
  SystemVersion v;
  if (!read_system_version(&v)) {
    LOG_WARN("stats card: the system's version cannot be read");
    return L"Windows";
  }
  return windows_name(v.major, v.minor, v.build);
}

// A start later than now counts as zero seconds. From 1000 to 3726000 is 3725 seconds, shown as
// "01:02:05"; from 100 hours on the first field simply grows wider.
std::wstring stats_elapsed_text(int64_t now, int64_t since) {
  if (since <= 0) return kNone;
  const long long seconds = std::max<int64_t>(0, now - since) / 1000;
  wchar_t buf[48];
  swprintf(buf, 48, L"%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return buf;
}

StatsFigures stats_figures(const SessionHud* hud, const std::wstring& peerFallback, const std::wstring& status) {
  // Read once, on the first call, since updates come several times a second.
  static const std::wstring kSystem = local_windows_name();
  StatsFigures f;
  // Sized before the references below are taken; growing the vector later would leave them
  // dangling.
  f.sections.resize(3);
  auto& one = f.sections[0];
  auto& two = f.sections[1];
  auto& three = f.sections[2];
  if (!hud) {
    f.title = status.empty() ? L"等待对方的画面…" : status;
    for (const wchar_t* label : {L"已连接", L"帧延迟", L"帧率", L"带宽占用", L"丢包率"}) one.push_back({label, kNone});
    for (const wchar_t* label : {L"线路", L"对方 IP", L"本机 IP", L"本机版本", L"本机系统"}) two.push_back({label, kNone});
    for (const wchar_t* label : {L"硬件加速", L"视频格式"}) three.push_back({label, kNone});
    return f;
  }
  const SessionHud& h = *hud;
  // The connected time stays blank because StatsBody::Paint() computes it while drawing.
  one = {{L"已连接", L""},
         {L"帧延迟", h.latency >= 1 ? format_text(L"%1 ms", {std::to_wstring(h.latency)}) : kNone},
         {L"帧率", format_text(L"%1 fps", {std::to_wstring(h.fps)})},
         {L"带宽占用", bandwidth_text(h.kbps)},
         {L"丢包率", loss_text(h.loss)}};
  // The session's own route wins, then the caller's address, then the dash.
  const std::wstring peer = !h.route.empty() ? h.route : !peerFallback.empty() ? peerFallback : kNone;
  two = {{L"线路", route_text(h)},
         {L"对方 IP", clip_middle(peer)},
         {L"本机 IP", h.local.empty() ? kNone : clip_middle(h.local)},
         {L"本机版本", utf8_to_wide(kProgramVersion)},
         {L"本机系统", kSystem}};
  three = {{L"硬件加速", acceleration_text(h)},
           {L"视频格式", h.codec_text.empty() ? kNone : clip_middle(h.codec_text)}};
  f.title = format_text(L"网络延迟：%1 ms", {std::to_wstring(h.rtt)});
  f.level = stats_level(h.rtt, h.loss);
  return f;
}

ui::Color quality_colour(int level) {
  theme::current();
  if (level == 3 || level == 4) return theme::palette.success;
  if (level == 2) return theme::palette.warning;
  if (level == 1) return theme::palette.danger;
  return theme::mixOpaque(theme::palette.textSecondary, theme::palette.windowBackground, 0.6f);
}

}  // namespace kelvaron
