// The engine thread: one start's attempt loop (connect, serve, reconnect
// after a drop) with its wind-down and published outcome, and the session
// loop that runs while the link stands.
#include <algorithm>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/SessionHistory.h"
#include "core/store/Settings.h"
#include "engine/audio/MmcssScope.h"
#include "engine/session/EndTexts.h"
#include "engine/session/EngineClock.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

// Runs one start of a session on the engine thread, from the first connection attempt to the
// history entry. run() resets what an earlier start left and enters attempt_loop, which connects,
// calls serve() for as long as the link stands, and reconnects after a drop. serve() repeats
// serve_turn, which pings, keeps the picture alive and dispatches messages. Clearing running_ ends
// the loops, and end_ carries the reason for an end from the serving code to the outcome.
// wind_down then releases everything before Idle is published.
void SessionEngine::set_state(int state) {
  if (state_.exchange(state) != state) state_changed.notify(state);
}

void SessionEngine::link_teardown() {
  link_->stop_pending();
  link_->close();
}

void SessionEngine::run() {
  // COM (multithreaded), a 1 ms timer period and the "Games" task for the
  // thread's life, undone in reverse order when it ends.
  MmcssScope tuning(L"Games");

  end_.reconnect_attempt = 0;
  end_.session_over = false;
  end_.host_end_reason = 0;
  end_.local_end_code = 0;
  end_.local_end_text.clear();
  end_.failure_code = kEndOther;
  pointer_visible_ = false;
  last_picture_width_ = -1;
  last_picture_height_ = -1;
  ever_presented_ = false;
  presented_this_link_ = false;
  link_stalled_ = false;
  input_hold_reset_pending_ = false;
  present_failures_ = 0;
  decode_failures_ = 0;
  clipboard_.reset();
  const Settings settings = load_settings();
  clipboard_.rich_enabled = settings.clip_rich != 0;
  reset_print();
  host_device_name_.clear();
  files_.reset();

  software_rendering_ = software_rendering_wanted_.load();
  // Software rendering forces software decoding too, even when hardware decoding is wanted.
  hardware_decoding_ = hardware_decoding_wanted_.load() && !software_rendering_;
  if (!hardware_decoding_)
    LOG_INFO("video: software decoding%s (settings)", software_rendering_ ? " and software rendering" : "");

  {
    std::lock_guard<std::mutex> lock(engine_mutex);
    // Copied at the start, so the history entry names the target this start was made for even if
    // target_code_ changes meanwhile.
    history_target_ = target_code_;
  }
  history_started_ = wall_ms();
  duration_ms_ = 0;
  frames_presented_ = 0;
  bytes_received_ = 0;
  {
    std::lock_guard<std::mutex> lock(engine_mutex);
    host_fingerprint_.clear();
  }
  reset_path_upgrades();

  std::wstring end_text;
  int code = 0;
  bool ever_connected = false;
  int reconnects = 0;
  if (running_.load()) attempt_loop(&end_text, &code, &ever_connected, &reconnects);
  // Comes before the outcome is published, so listeners told of Idle find the presenter, link and
  // players already let go.
  wind_down();

  // Outcome.
  const bool stopped_by_user = !running_.load();
  running_ = false;
  end_.end_code = stopped_by_user ? kEndUser : (code == 0 ? kEndOther : code);
  // Stored and notified without set_state, which stays silent when the value is unchanged; here
  // Idle is announced in every case.
  state_ = Idle;
  state_changed.notify(Idle);
  if (input_hold_reset_pending_) {
    input_hold_reset_pending_ = false;
    input_hold_changed.notify(false, -1);
  }
  if (!stopped_by_user) ended.notify(end_text.empty() ? std::wstring(L"连接已断开") : end_text);
  write_history(stopped_by_user, ever_connected, end_text, reconnects);
  if (ever_connected) {
    // Averages over connected time only, since duration_ms_ leaves out the gaps between links:
    // 1800 frames in 60000 ms give 30. A zero duration gives 0 instead of a division by zero.
    const int fps = duration_ms_ > 0 ? static_cast<int>(frames_presented_.load() * 1000 / duration_ms_) : 0;
    session_summary.notify(static_cast<uint32_t>(duration_ms_), bytes_received_, fps, reconnects);
  }
}

void SessionEngine::wind_down() {
  close_punched_socket();
  tunnels_->stop_all();
  reset_path_upgrades();
  release_keys();
  p2p_.start("", false, engine_now());
  presenter_->clear();
  release_views();
  // The thread that drew lets the device and the swap chain go, while the
  // window they were made for still exists; the next start attaches anew.
  decoder_->set_device(nullptr);
  presenter_->release();
  presenter_attached_ = false;
  all_displays_ = false;
  if (recorder_.is_recording()) {
    // The path is taken before stop(), so the notification does not depend on what the status
    // holds afterwards.
    const std::wstring path = recorder_.status().path;
    recorder_.stop();
    recording_changed.notify(false, path);
  }
  if (pointer_visible_) {
    pointer_visible_ = false;
    pointer_shown.notify(false);
  }
  link_teardown();
  clipboard_.end();
  {
    std::lock_guard<std::mutex> lock(drops_mutex_);
    pending_drops_.clear();
  }
  files_.reset();
  remote_fs_.clear();
  std::vector<TransferRow> rows;
  if (files_.rows(&rows_version_, &rows)) transfer_rows_changed.notify(rows);
  media_player_.stop();
  voice_player_.stop();
  mic_sender_.start(nullptr, false, engine_now());
  host_admitted_ = false;
  established_ = false;
  end_.reconnect_attempt = 0;
}

// Applies two policies. Until a first connection succeeds, one failed attempt ends the start with
// its error. After that, a lost link is retried with growing pauses until the window counted from
// the last drop has passed. A fatal error, a declared end of the session or a cleared running_
// stops it at once.
void SessionEngine::attempt_loop(std::wstring* end_text, int* code, bool* ever_connected, int* reconnects) {
  int64_t backoff = kFirstBackoffMs;
  bool was_connected = false;
  int attempt = 0;
  int64_t dropped_at = 0;
  while (running_.load()) {
    set_state(was_connected ? Reconnecting : Connecting);
    if (input_hold_reset_pending_) {
      input_hold_reset_pending_ = false;
      input_hold_changed.notify(false, -1);
    }
    // A waiting punched socket means the old link was given up on purpose to move to the direct
    // path, so this pass counts neither as a numbered attempt nor as a reconnect.
    const bool switching = punched_socket_ != 0;
    if (switching) {
      status_text.notify(L"正在切换到直连…");
    } else if (was_connected) {
      ++attempt;
      end_.reconnect_attempt = attempt;
      if (reboot_wait_.load()) {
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
    if (attempt_connect(&error, &fatal)) {
      if (was_connected && !switching) ++*reconnects;
      was_connected = true;
      *ever_connected = true;
      if (reboot_wait_.exchange(false)) LOG_INFO("reboot: the host is back");
      end_.reconnect_attempt = 0;
      attempt = 0;
      backoff = kFirstBackoffMs;
      ensure_presenter();
      set_state(Connected);
      status_text.notify(L"等待对方确认…");
      connected_since_ = engine_now();

      serve();

      tunnels_->drop_connections();
      terminals_->end();
      if (camera_watched_.exchange(false)) camera_answer.notify(5);
      // Only time on a standing link is added, so several links in one start sum up without the
      // waits between them.
      duration_ms_ += std::max<int64_t>(0, engine_now() - connected_since_);
      // Running cleared while the link still stands means the end came from this side, so the host
      // is told before the teardown closes the link.
      if (!running_.load() && link_->connected()) link_->send_last(make_control(ControlKind::EndSession, 0));
      link_teardown();
      clipboard_.end();
      if (!running_.load()) break;
      if (end_.session_over) {
        // An end decided on this side takes precedence over a reason the host sent.
        if (end_.local_end_code != 0) {
          *end_text = end_.local_end_text;
          *code = end_.local_end_code;
        } else {
          LOG_INFO("host ended the session (reason %u)", end_.host_end_reason);
          *end_text = host_end_reason_text(end_.host_end_reason);
          *code = host_reason_end_code(end_.host_end_reason);
        }
        break;
      }
      // The session goes on after this drop, so the transfers are told of the lost link rather
      // than reset as in wind_down.
      files_.link_lost();
      dropped_at = engine_now();
      // The pause is for real drops; with a punched socket waiting, the next pass connects at
      // once.
      if (punched_socket_ == 0) engine_pause(kDropPauseMs, running_);
      backoff = kFirstBackoffMs;
      continue;
    }

    link_teardown();
    if (!running_.load()) break;
    if (!error.empty()) LOG_INFO("connect attempt failed: %s", wide_to_utf8(error).c_str());
    if (fatal || !was_connected) {
      *end_text = error;
      *code = end_.failure_code;
      break;
    }
    const bool rebooting = reboot_wait_.load();
    // Measured from the moment of the drop, not from the first failed attempt, and tested only
    // after an attempt fails. A host known to be rebooting has a window of its own.
    if (engine_now() - dropped_at > (rebooting ? kRebootWindowMs : kReconnectWindowMs)) {
      *end_text = rebooting ? L"对方重启后未能重连，连接已断开" : L"重连失败，连接已断开";
      *code = kEndReconnectGaveUp;
      break;
    }
    engine_pause(backoff, running_);
    // Pauses double up to the cap: a first pause of b is followed by 2b, then 4b. Each successful
    // connection starts again from kFirstBackoffMs.
    backoff = std::min(2 * backoff, kMaxBackoffMs);
  }
}

void SessionEngine::write_history(bool stopped_by_user, bool ever_connected, const std::wstring& end_text,
                                  int reconnects) {
  HistoryItem item;
  item.started = history_started_;
  // The clamp keeps a negative or oversized duration from wrapping in the 32-bit field.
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
    // Only an end that one side declared closes a session: one that ended
    // in failed reconnects (the host gone, a lost network) was lost, whatever
    // text its last attempt left.
    item.reason = end_text.empty() || !end_.session_over ? kHistoryReasonLinkLost : kHistoryReasonClosed;
  }
  item.detail = wide_to_utf8(end_text);
  item.bytes = bytes_received_;
  item.fps = duration_ms_ > 0 ? static_cast<uint32_t>(frames_presented_.load() * 1000 / duration_ms_) : 0;
  item.reconnects = static_cast<uint32_t>(reconnects);
  item.authorized = ever_connected;
  SessionHistory::instance().add(item);
}

// Serves one link until it closes, running_ is cleared or the host falls silent. Ping, admission,
// feature and silence state start afresh, because a reconnected host has to admit this side again.
// Afterwards attempt_loop uses end_.session_over to choose between ending and reconnecting.
void SessionEngine::serve() {
  const int64_t start = engine_now();
  last_ping_at_ = 0;
  rtt_ms_ = 0;
  first_ping_at_ = 0;
  host_admitted_ = false;
  host_features_ = 0;
  reset_session_state(start);
  heard_stamp_ = 0;
  heard_at_ = start;

  while (running_.load() && link_->connected()) {
    const int64_t now = engine_now();

    if (host_silence(now) > kPeerSilenceMs) {
      LOG_WARN("peer idle timeout");
      link_->close();
      break;
    }
    serve_turn(now);
    // Waits for incoming packets for up to kSessionWaitMs, which paces the turns and the timed
    // steps inside them.
    link_->wait_received(kSessionWaitMs);
  }

  // An EndSession that arrived just before the link closed still counts.
  if (running_.load() && !end_.session_over) scan_leftovers();
  established_ = false;
  reset_input_hold();
}

// Compares the link's receive stamp only with its previous value and measures the silence on the
// engine's clock, so the two need not share a time base. If a new stamp is noticed at 1000 and
// still stands at 4000, the result is 3000. A zero stamp counts as no silence.
int64_t SessionEngine::host_silence(int64_t now) {
  const int64_t stamp = link_->last_receive_ms();
  if (stamp == 0) return 0;
  if (stamp != heard_stamp_) {
    heard_stamp_ = stamp;
    heard_at_ = now;
  }
  return now > heard_at_ ? now - heard_at_ : 0;
}

void SessionEngine::serve_turn(int64_t now) {
  if (now - last_ping_at_ >= kPingEveryMs) {
    last_ping_at_ = now;
    if (first_ping_at_ == 0) first_ping_at_ = now;
    link_->send(make_control(ControlKind::Ping, static_cast<uint32_t>(now)));
    if (rtt_ms_ != 0) {
      const uint32_t loss = static_cast<uint32_t>(std::max(0, link_->udp_loss_permille() / 10));
      // Packs the loss in percent above bit 16 and the round trip below it: 25 permille and 40 ms
      // become (2 << 16) | 40 = 131112. A negative loss counts as 0, and nothing is sent until a
      // round trip has been measured.
      link_->send(make_control(ControlKind::LinkQuality, (loss << 16) | (rtt_ms_ & 0xffff)));
    }
  }

  lag_guard_tick(now);

  if (presenter_->state().vsync != vsync_.load()) {
    presenter_->set_vsync(vsync_.load());
    LOG_INFO("presenter: vsync %s", vsync_.load() ? "on" : "off");
  }
  // A lost device is handled in the same turn, while a presenter that is merely not attached waits
  // for the retry time.
  if (presenter_device_lost() || (!presenter_attached_.load() && now >= presenter_retry_at_)) {
    presenter_retry_at_ = now + kPresenterRetryMs;
    if (ensure_presenter() && host_admitted_.load()) {
      last_refresh_at_ = 0;
      video_chain_broken("presenter re-attach", now);
    }
  }
  // The flag is cleared before the sizes are read, so a request arriving in between raises it
  // again for the next turn. A failed resize raises it too.
  if (resize_pending_.exchange(false) && presenter_attached_.load()) {
    if (!presenter_->resize(static_cast<uint32_t>(std::max(0, resize_width_.load())),
                            static_cast<uint32_t>(std::max(0, resize_height_.load()))))
      resize_pending_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(transform_mutex_);
    if (transform_pending_) {
      transform_pending_ = false;
      presenter_->set_view(zoom_, pan_x_, pan_y_);
    }
  }
  // Whether Direct3D suits the views, until that is known: a still picture
  // presents nothing more to time or to look for.
  if (presenter_attached_.load() && presenter_->check_seen()) decoder_->set_software_only(true);
  for (AttachedView& view : attached_views_) view.presenter->check_seen();
  // Must precede repaint_step, which clears repaint_requested_: a pending repaint request makes
  // the visibility check run now instead of waiting out its interval.
  check_visibility(now);
  repaint_step(now);

  sync_views();
  dispatch();
  // After the dispatch, so that a message handled in this turn counts as
  // heard at this turn's time.
  link_watch_tick(now);
  operations_tick();

  if (host_admitted_.load()) admitted_step(now);

  if (!(voice_wanted_.load() && voice_live_.load() && !voice_paused_.load())) voice_player_.stop();
  if (!host_sound_.load()) media_player_.stop();

  transfer_step();
  heads_up_tick(now);
}

void SessionEngine::check_visibility(int64_t now) {
  if (now - visibility_check_at_ < kVisibilityCheckMs && !repaint_requested_.load()) return;
  visibility_check_at_ = now;
  const HWND window = session_window_.load();
  bool hidden = false;
  // Attached views and a recording rule out the hidden state even when the main window is
  // minimized. Without a session window nothing counts as hidden either.
  if (window && attached_views_.empty() && !recorder_.is_recording()) {
    const HWND top = GetAncestor(window, GA_ROOT);
    hidden = !IsWindowVisible(window) || (top && IsIconic(top));
  }
  if (hidden == out_of_sight_) return;
  out_of_sight_ = hidden;
  LOG_INFO("%s", hidden ? "video: the picture is out of sight, decoding without drawing"
                        : "video: the picture is in sight again");
  apply_fps_cap(governor_.cap, nullptr);
  // Draws at once on coming back into sight, but only if this link has already shown a picture.
  if (!hidden && presented_this_link_) present();
}

void SessionEngine::repaint_step(int64_t now) {
  if (repaint_requested_.exchange(false)) {
    if (now - last_repaint_log_at_ >= kRepaintLogMs) {
      last_repaint_log_at_ = now;
      LOG_INFO("view repaint requested");
    }
    repaint_count_ = kRepaintBurst;
    // A new request restarts the burst, yet its first repaint keeps 30 ms from the previous one,
    // so rapid requests cannot draw back to back.
    next_repaint_at_ = std::max(now, last_repaint_at_ + 30);
    repaint_burst_at_ = next_repaint_at_;
  }
  if (repaint_count_ <= 0 || now < next_repaint_at_) return;
  repaint_count_ -= 1;
  last_repaint_at_ = now;
  // Four repaints: at once, then 150, 350 and 800 ms after the first.
  static constexpr int64_t kAfterFirst[] = {800, 350, 150};
  // After the first repaint the count is 3, so index 2 gives 150; then 2 gives 350 and 1 gives
  // 800. Delays count from the start of the burst, so a late repaint does not push back the rest.
  // kRepaintBurst must not exceed 4, or the index leaves the table.
  if (repaint_count_ > 0) next_repaint_at_ = repaint_burst_at_ + kAfterFirst[repaint_count_ - 1];
  if (!presenter_attached_.load() || !ever_presented_) return;
  if (!presenter_->ready() || !presenter_->render(presenter_->picture_width(), presenter_->picture_height())) {
    if (now - last_no_frame_log_at_ >= kRepaintLogMs) {
      last_no_frame_log_at_ = now;
      LOG_WARN("view repaint: the presenter has no frame to draw");
    }
  }
  for (AttachedView& view : attached_views_)
    if (view.presenter->ready()) view.presenter->render(view.presenter->picture_width(), view.presenter->picture_height());
}

void SessionEngine::admitted_step(int64_t now) {
  const uint32_t perms = host_permissions_.load();
  const uint32_t caps = host_caps_.load();
  if (clip_mark_seen_.exchange(false)) clipboard_.mark_seen();
  // Local clipboard content goes out only with sending switched on, outside view-only mode and
  // with the host's clipboard permission. The rich form also needs the host's capability and the
  // file permission.
  clipboard_.poll(link_, clip_send_.load() && !view_only_.load() && (perms & kPermissionClipboard),
                  (caps & kHostCapRichClipboard) && (perms & kPermissionFiles), now);
  p2p_.tick(*link_, now);
  tcp_punch_tick();
  udp_relay_tick();
  point_at_step(now);
  remote_fs_.send_pending(link_);
  expire_drops(now);
  mic_sender_.set_use_opus(true);
  // Called in every admitted turn with the current wish, so a changed voice setting or capability
  // takes effect on the next turn without a separate stop call.
  mic_sender_.start(link_.get(),
                    voice_wanted_.load() && voice_live_.load() && !voice_paused_.load() && (caps & kHostCapMicrophone) &&
                        !host_is_local_,
                    now);
}

void SessionEngine::transfer_step() {
  std::wstring text;
  int tone = 0;
  if (files_.poll_status(link_, &transfer_status_record_, &text, &tone)) transfer_status.notify(text, tone);
  std::vector<TransferRow> rows;
  if (files_.rows(&rows_version_, &rows)) transfer_rows_changed.notify(rows);
}

// Empties what the closed link still holds and acts only on EndSession; other packets are dropped.
// Without this, a host that said goodbye and closed at once would look like a lost link and be
// reconnected to. With several such messages the last reason wins.
void SessionEngine::scan_leftovers() {
  std::vector<Packet> rest;
  link_->drain(&rest);
  for (const Packet& p : rest) {
    uint32_t kind = 0;
    uint32_t value = 0;
    if (read_control(p, &kind, &value) && kind == static_cast<uint32_t>(ControlKind::EndSession)) {
      end_.host_end_reason = value;
      end_.session_over = true;
    }
  }
}

}  // namespace kelvaron
