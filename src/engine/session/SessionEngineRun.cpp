// The engine thread: one start's attempt loop (connect, serve, reconnect
// after a drop) with its wind-down and published outcome, and the session
// loop that runs while the link stands.
#include <algorithm>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/SessionHistory.h"
#include "engine/audio/MmcssScope.h"
#include "engine/session/EndTexts.h"
#include "engine/session/EngineClock.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

void SessionEngine::set_state(int state) {
  if (engine_state.exchange(state) != state) state_changed.notify(state);
}

void SessionEngine::link_teardown() {
  link.stop_pending();
  link.close();
}

void SessionEngine::run() {
  // COM (multithreaded), a 1 ms timer period and the "Games" task for the
  // thread's life, undone in reverse order when it ends.
  MmcssScope tuning(L"Games");

  reconnect_attempt = 0;
  session_over = false;
  host_end_reason = 0;
  local_end_code = 0;
  local_end_text.clear();
  failure_code = kEndOther;
  input_hold_reset_pending_ = false;
  reset_print();
  host_device_name_.clear();
  {
    std::lock_guard<std::mutex> lock(engine_mutex);
    history_target_ = target_code_;
  }
  history_started_ = wall_ms();
  duration_ms_ = 0;
  frames_presented_ = 0;
  bytes_received_ = 0;
  host_fingerprint_.clear();

  std::wstring end_text;
  int code = 0;
  bool ever_connected = false;
  int reconnects = 0;
  if (running.load()) attempt_loop(&end_text, &code, &ever_connected, &reconnects);

  // Wind-down, in this order.
  tunnels_->stop_all();
  link_teardown();
  media_player_.stop();
  voice_player_.stop();
  mic_sender_.start(nullptr, false, engine_now());
  host_admitted = false;
  established_ = false;
  reconnect_attempt = 0;

  // Outcome.
  const bool stopped_by_user = !running.load();
  running = false;
  end_code = stopped_by_user ? kEndUser : (code == 0 ? kEndOther : code);
  engine_state = Idle;
  state_changed.notify(Idle);
  if (input_hold_reset_pending_) {
    input_hold_reset_pending_ = false;
    input_hold_changed.notify(false, -1);
  }
  if (!stopped_by_user) ended.notify(end_text.empty() ? std::wstring(L"连接已断开") : end_text);
  write_history(stopped_by_user, ever_connected, end_text, reconnects);
  if (ever_connected) {
    const int fps = duration_ms_ > 0 ? static_cast<int>(frames_presented_ * 1000 / duration_ms_) : 0;
    session_summary.notify(static_cast<uint32_t>(duration_ms_), bytes_received_, fps, reconnects);
  }
}

void SessionEngine::attempt_loop(std::wstring* end_text, int* code, bool* ever_connected, int* reconnects) {
  int64_t backoff = kFirstBackoffMs;
  bool was_connected = false;
  int attempt = 0;
  int64_t dropped_at = 0;
  while (running.load()) {
    set_state(was_connected ? Reconnecting : Connecting);
    if (input_hold_reset_pending_) {
      input_hold_reset_pending_ = false;
      input_hold_changed.notify(false, -1);
    }
    if (was_connected) {
      ++attempt;
      reconnect_attempt = attempt;
      if (reboot_wait.load()) {
        status_text.notify(L"等待对方重启…");
      } else {
        const std::wstring n = std::to_wstring(attempt);
        status_text.notify(format_text(L"正在重连（第 %1 次）…", &n, 1));
      }
    } else {
      status_text.notify(L"正在连接…");
    }

    std::wstring error;
    bool fatal = false;
    const uint64_t bytes_before = link.bytes_received();
    if (attempt_connect(&error, &fatal)) {
      if (was_connected) ++*reconnects;
      was_connected = true;
      *ever_connected = true;
      if (reboot_wait.exchange(false)) LOG_INFO("reboot: the host is back");
      reconnect_attempt = 0;
      attempt = 0;
      backoff = kFirstBackoffMs;
      set_state(Connected);
      status_text.notify(L"等待对方确认…");
      connected_since_ = engine_now();

      serve();

      tunnels_->drop_connections();
      terminals_->end();
      if (camera_watched.exchange(false)) camera_answer.notify(5);
      duration_ms_ += std::max<int64_t>(0, engine_now() - connected_since_);
      if (!running.load() && link.connected()) link.send_last(make_control(ControlKind::EndSession, 0));
      bytes_received_ += link.bytes_received() - bytes_before;
      link_teardown();
      if (!running.load()) break;
      if (session_over) {
        if (local_end_code != 0) {
          *end_text = local_end_text;
          *code = local_end_code;
        } else {
          LOG_INFO("host ended the session (reason %u)", host_end_reason);
          *end_text = host_end_reason_text(host_end_reason);
          *code = host_reason_end_code(host_end_reason);
        }
        break;
      }
      dropped_at = engine_now();
      engine_pause(kDropPauseMs, running);
      backoff = kFirstBackoffMs;
      continue;
    }

    link_teardown();
    if (!running.load()) break;
    if (!error.empty()) LOG_INFO("connect attempt failed: %s", wide_to_utf8(error).c_str());
    if (fatal || !was_connected) {
      *end_text = error;
      *code = failure_code;
      break;
    }
    const bool rebooting = reboot_wait.load();
    if (engine_now() - dropped_at > (rebooting ? kRebootWindowMs : kReconnectWindowMs)) {
      *end_text = rebooting ? L"对方重启后未能重连，连接已断开" : L"重连失败，连接已断开";
      *code = kEndReconnectGaveUp;
      break;
    }
    engine_pause(backoff, running);
    backoff = std::min(2 * backoff, kMaxBackoffMs);
  }
}

void SessionEngine::write_history(bool stopped_by_user, bool ever_connected, const std::wstring& end_text,
                                  int reconnects) {
  HistoryItem item;
  item.started = history_started_;
  item.duration = static_cast<uint32_t>(std::clamp<int64_t>(duration_ms_, 0, UINT32_MAX));
  item.outgoing = true;
  item.target = history_target_;
  item.peer = host_device_name_;
  item.fp = host_fingerprint_;
  if (stopped_by_user) {
    item.reason = kHistoryReasonLocalClose;
  } else if (!ever_connected) {
    item.reason = kHistoryReasonFailed;
  } else {
    item.reason = end_text.empty() ? kHistoryReasonLinkLost : kHistoryReasonClosed;
  }
  item.detail = wide_to_utf8(end_text);
  item.bytes = bytes_received_;
  item.fps = duration_ms_ > 0 ? static_cast<uint32_t>(frames_presented_ * 1000 / duration_ms_) : 0;
  item.reconnects = static_cast<uint32_t>(reconnects);
  item.authorized = ever_connected;
  SessionHistory::instance().add(item);
}

void SessionEngine::serve() {
  last_ping_at_ = 0;
  rtt_ms_ = 0;
  first_ping_at_ = 0;
  host_admitted = false;
  host_features = 0;
  reset_session_state();

  while (running.load() && link.connected()) {
    const int64_t now = engine_now();

    // The link's own clock says when the host was last heard.
    const int64_t heard = link.last_receive_ms();
    if (heard != 0 && now_ms() - heard > kPeerSilenceMs) {
      LOG_WARN("peer idle timeout");
      link.close();
      break;
    }

    if (now - last_ping_at_ >= kPingEveryMs) {
      last_ping_at_ = now;
      if (first_ping_at_ == 0) first_ping_at_ = now;
      link.send(make_control(ControlKind::Ping, static_cast<uint32_t>(now)));
      if (rtt_ms_ != 0) {
        const uint32_t loss = static_cast<uint32_t>(std::max(0, link.udp_loss_permille() / 10));
        link.send(make_control(ControlKind::LinkQuality, (loss << 16) | (rtt_ms_ & 0xffff)));
      }
    }

    dispatch();

    link.wait_received(kSessionWaitMs);
  }

  // An EndSession that arrived just before the link closed still counts.
  if (running.load() && !session_over) scan_leftovers();
}

void SessionEngine::scan_leftovers() {
  std::vector<Packet> rest;
  link.drain(&rest);
  for (const Packet& p : rest) {
    uint32_t kind = 0;
    uint32_t value = 0;
    if (p.type == static_cast<uint32_t>(PacketType::Control) && read_control(p, &kind, &value) &&
        kind == static_cast<uint32_t>(ControlKind::EndSession)) {
      host_end_reason = value;
      session_over = true;
    }
  }
}

}  // namespace kelvaron
