// Once a second the session sums up how it is doing (the heads-up record),
// and decides whether the host should send fewer pictures because this
// computer cannot keep up. A smaller watch turns a silent host into a
// visible state.
#include <algorithm>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/session/EngineClock.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

// Nearest-monitor refresh rate of the session window, used by apply_fps_cap when vsync is on. A
// missing window, a failed query or a reported rate below 20 ends in kDefaultRefreshHz, so the
// result is not 0 by way of a failed lookup; a 0 would reach the host as "no cap".
uint32_t SessionEngine::refresh_rate() const {
#if defined(KELVARON_TEST_BUILD)
  if (const uint32_t hz = refresh_hz_for_tests_.load()) return hz;
#endif
  const HWND window = session_window_.load();
  HMONITOR monitor = window ? MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST) : nullptr;
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  if (!monitor || !GetMonitorInfoW(monitor, &info) ||
      !EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode) || mode.dmDisplayFrequency < 20)
    return kDefaultRefreshHz;
  return mode.dmDisplayFrequency;
}

// Closes a period once at least kHudPeriodMs has passed. A late tick makes the period longer, so
// the rates below divide by the measured length and not by the nominal one.
void SessionEngine::heads_up_tick(int64_t now) {
  const int64_t period = now - hud_period_start_;
  if (period < kHudPeriodMs) return;

  SessionHud record;
  record.rtt = static_cast<int>(rtt_ms_);
  const uint64_t bytes = link_->bytes_received();
  // Bytes times 8 over milliseconds gives kilobits per second: 250000 bytes in 1000 ms are 2000
  // kbps.
  record.kbps = static_cast<int>((bytes - link_bytes_mark_) * 8 / static_cast<uint64_t>(period));
  link_bytes_mark_ = bytes;
  record.fps = static_cast<int>(period_frames_ * 1000 / period);
  record.dropped = link_->take_video_dropped_in() + static_cast<int>(frames_dropped_);
  record.loss = link_->udp_loss_permille() / 10;
  record.latency = period_frames_ ? static_cast<int>(latency_sum_ / period_frames_) : 0;
  record.width = video_width_.load();
  record.height = video_height_.load();
  record.is_444 = stream_444_;
  record.codec_text = utf8_to_wide(codec_name(video_codec_)) + (stream_444_ ? L" 4:4:4" : L" 4:2:0");
  const std::string route = link_->peer_label();
  if (route != "relay") record.route = utf8_to_wide(route);
  record.local = utf8_to_wide(local_address_);
  record.host_hw = host_hw_encoder_;
  record.decoder_hw = hardware_decoding_ && decoder_->native() && !decoder_->native_refused();
  record.udp = link_->udp_up();
  record.relay_session = via_relay_.load();
  record.all_udp = link_->switched() && link_->peer_switched();
  Endpoint peer;
  // A colon in the peer's host text marks IPv6, since dotted IPv4 text has none.
  record.ipv6 = record.udp && link_->peer_udp_address(&peer) && peer.host.find(':') != std::string::npos;
  record.relayed_udp = record.udp && link_->via_udp_relay();
  hud.notify(record);

  // While out of sight, present() returns before it counts anything, so the period would look like
  // a decoder that shows no pictures. The governor is not fed such periods.
  if (!(out_of_sight_ && presented_this_link_)) {
    // Time spent in drawing calls under vsync is mostly waiting, not work, so it is taken off. The
    // two sums are unsigned and measured separately, hence the floor at 0.
    const uint32_t busy_ms = latency_sum_ > vsync_wait_sum_ ? latency_sum_ - vsync_wait_sum_ : 0;
    // Load goes in as thousandths of the period: 600 ms of latency less 200 ms of vsync wait over
    // 1000 ms gives 400.
    governor_.judge(period_frames_, static_cast<uint32_t>(std::max(0, record.dropped)),
                    uint64_t{busy_ms} * 1000 / static_cast<uint64_t>(period));
    apply_fps_cap(governor_.cap, &record);
  }

  LOG_INFO("hud fps=%d dropped=%d rtt=%d kbps=%d loss=%d udp=%d all=%d v6=%d relayed=%d repaired=%u unrecovered=%u "
           "%s %s enc=%s dec=%s",
           record.fps, record.dropped, record.rtt, record.kbps, record.loss, record.udp ? 1 : 0,
           record.all_udp ? 1 : 0, record.ipv6 ? 1 : 0, record.relayed_udp ? 1 : 0,
           static_cast<unsigned>(link_->take_messages_repaired()), static_cast<unsigned>(link_->take_messages_lost()),
           codec_name(video_codec_), stream_444_ ? "444" : "420", host_hw_encoder_ ? "hw" : "sw",
           record.decoder_hw ? "hw" : "sw");

  period_frames_ = 0;
  frames_dropped_ = 0;
  latency_sum_ = 0;
  vsync_wait_sum_ = 0;
  hud_period_start_ = now;
}

// Turns the governor's cap into the rate the host is asked for; 0 means no cap. The record only
// serves the log wording and may be null.
void SessionEngine::apply_fps_cap(uint32_t cap, const SessionHud* record) {
  const bool hidden = out_of_sight_ && presented_this_link_;
  uint32_t target = cap;
  uint32_t refresh = 0;
  if (hidden) {
    target = kOutOfSightFps;
  } else if (vsync_.load()) {
    refresh = refresh_rate();
    // The smaller of cap and refresh rate wins, with cap 0 counting as unlimited: on a 60 Hz
    // screen cap 30 gives 30, while cap 120 or 0 gives 60.
    target = (cap != 0 && refresh >= cap) ? cap : refresh;
  }
  // The sent value is remembered only once the host has admitted us, so a cap decided earlier
  // still goes out on a later call.
  if (target == last_fps_cap_sent_ || !host_admitted_.load()) return;
  last_fps_cap_sent_ = target;
  link_->send(make_control(ControlKind::FpsCap, target));
  if (hidden) {
    LOG_INFO("video: nothing is drawn while out of sight, asking for %u fps", target);
  } else if (target == 0) {
    LOG_INFO("%s", record ? "video: decoding keeps up again, frame rate cap lifted" : "video: frame rate cap lifted");
  } else if (target != cap) {
    LOG_INFO("video: vsync on a %u Hz screen, asking for at most %u fps", refresh, target);
  } else if (record) {
    LOG_INFO("video: decoding falls behind (%d fps shown, %d dropped), asking for %u fps", record->fps,
             record->dropped, target);
  } else {
    LOG_INFO("video: decoding still falls behind, asking for %u fps", target);
  }
}

void SessionEngine::link_watch_tick(int64_t now) {
  const int64_t silence = link_->running() ? host_silence(now) : 0;
  const bool stalled = silence > kLinkStallMs;
  // Acts only on a change of state, so the interface gets one notice when the host falls silent
  // and one when it is heard again.
  if (stalled == link_stalled_) return;
  link_stalled_ = stalled;
  std::wstring text;
  if (stalled) {
    LOG_INFO("link: nothing heard from the host for %lld ms", static_cast<long long>(silence));
    text = L"网络不稳定…";
  } else {
    LOG_INFO("link: the host is heard again");
    if (!host_admitted_.load()) {
      text = L"等待对方确认…";
    } else {
      text = presented_this_link_ ? L"网络已恢复" : L"对方已允许，正在等待画面…";
    }
  }
  status_text.notify(text);
  link_unstable.notify(stalled);
}

}  // namespace kelvaron
