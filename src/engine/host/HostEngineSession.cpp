// The life of one controller session on the host: the worker that accepts
// connections and picks up finished handshakes, serve_session from the first
// message to the end, the duties of each pass, the idle time-out,
// authorisation, the host's ways of ending a session and the bookkeeping
// when it is over.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/base/ByteOrder.h"
#include "core/base/Desktop.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "core/net/Net.h"
#include "core/store/SessionHistory.h"
#include "core/store/TrustStore.h"
#include "engine/audio/MmcssScope.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

namespace {

// KELVARON_IDLE_SECONDS, read once: whole seconds, 0 when unset or not a number.
int64_t idle_seconds_switch() {
  // The text is parsed on the first call and kept, so a later change of the variable has no
  // effect. Up to nine digits are taken, which keeps the value under 1,000,000,000 and lets
  // check_idle() multiply it by 1000 without overflow. "90" gives 90; "-5", "1m" and a ten-digit
  // number give 0, which leaves the configured limit in force.
  static const int64_t value = [] {
    const std::string text = get_env("KELVARON_IDLE_SECONDS");
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return int64_t{0};
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
  }();
  return value;
}

Packet end_packet(uint32_t reason) { return make_control(ControlKind::EndSession, reason); }

}  // namespace

// ---- Worker ---------------------------------------------------------------

void HostEngine::host_worker() {
  MmcssScope scope(L"Games");
  if (get_env("KELVARON_DESKTOP_TEST") == "1") {
    move_to_test_desktop();
    LOG_INFO("desktop self-test: worker starts off the input desktop, must find its way back");
  }
  // A pass handles at most one handshake result: 1 is a controller to serve, 2 a failed attempt to
  // record. serve_session() runs on this thread until the session is over, so nothing below it
  // happens meanwhile; that is why tick() calls code_tick() and serve_admitted_pass() calls
  // reboot_step() themselves.
  while (running_.load()) {
    code_tick(clock());
    // A restart asked for in a session that has ended since is still due.
    if (restart_at_ != 0) reboot_step(clock());
    drain_guest_strikes();
    const int taken = link_->take_pending();
    if (taken == 1) {
      const std::string fp = link_->peer_fingerprint();
      if (link_->relay_kind()) LOG_INFO("relay session adopted (fp=%s)", short_fingerprint(fp).c_str());
      on_handshake_outcome(link_->peer_label(), 0, fp, link_->password_bound() && link_->password_index() >= 0);
      serve_session();
      continue;
    }
    if (taken == 2) {
      on_handshake_outcome(link_->attempt_label(), link_->last_result(), link_->peer_fingerprint(), false);
      continue;
    }
    // The deadline is set by the host-side ends that also forget the peer, such as end_session()
    // and refuse(). Until it passes, the worker only turns connections away and takes no punched
    // or relayed one; 0 means no such window is open.
    if (refusal_deadline_ != 0 && clock() < refusal_deadline_) {
      // Just after a host-side end the controller must not come straight back.
      link_->refuse_one();
      Sleep(kWorkerPauseMs);
      continue;
    }
    refusal_deadline_ = 0;
    // New connections are picked up only while there is room for another handshake. A pass takes
    // one source: a punched connection handed over comes first, then a relayed socket, and only
    // without either a direct connection.
    if (link_->pending_count() < kMaxPendingWorkerHandshakes) {
      if (punch_handover_step()) {
        Sleep(kWorkerPauseMs);
        continue;
      }
      std::string route;
      const SOCKET relayed = take_relay_socket(&route);
      if (relayed) {
        adopt_relay_sock(relayed, false, route);
      } else {
        link_->accept_one(false);
      }
    }
    Sleep(kWorkerPauseMs);
  }
}

// ---- One session ------------------------------------------------------------

void HostEngine::serve_session() {
  // The engine object outlives its sessions, so what the last controller left behind is cleared
  // here, before start_io() and the input thread can work with it. Options that only matter once a
  // controller is admitted are reset in authorize() instead.
  decision_.reset(clock());
  clipboard_.reset();
  frames_ = FrameCounters{};
  cursor_ = CursorRecord{};
  p2p_ = P2pNegotiator{};
  reset_punch();
  udp_job_.reset();
  udp_wait_deadline_ = 0;
  relayed_route_ = false;
  route_kind_ = 0;
  tunnels_.close_host();
  peer_local_ = false;
  // A kick, block or end asked for while the previous controller was leaving must not hit this
  // one: tick() acts on these flags in its first pass.
  kick_request_ = false;
  kick_block_request_ = false;
  end_request_ = false;
  admitted_as_.clear();
  awaiting_code_ = false;
  awaiting_os_ = false;
  ticket_.reset();
  send_host_state_ = false;
  send_host_facts_ = false;
  pending_display_ = -1;
  peer_name_.clear();
  session_flags_ = 0;
  admitted_mode_ = static_cast<int>(AdmittedMode::Control);
  route_ = link_->peer_label();
  peer_fp_ = link_->peer_fingerprint();
  capture_.state = 0;
  capture_.failed_grabs = 0;
  capture_.on_input_desktop = true;
  record_ = SessionRecord{};
  frames_.refresh = false;
  cpu_frame_.dirty = DirtyRegion{};
  pipeline_.reset();
  no_encoder_since_ = 0;
  last_display_check_ = 0;
  display_signature_.clear();
  hdr_told_ = false;
  colour_told_ = false;
  open_terminals_ = static_cast<int>(terms_.count());

  link_->start_io([](LinkEvent) {});

  // Assigning to a std::thread that is still joinable terminates the process, so an earlier input
  // thread is joined before the member is reused.
  join_thread(input_thread_);
  input_run_ = true;
  input_thread_ = std::thread([this] { run_input_thread(); });

  vdd_available_ = virtual_display_offered();
  // The guest mask is applied last, so a guest host offers the virtual display only if the mask
  // lets that bit through.
  uint32_t features = kHostHelloFeatures | (vdd_available_ ? kHostHelloVirtualDisplay : 0u);
  if (guest_) features &= kGuestHelloMask;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    name = computer_name_;
  }
  link_->send(make_hello(features, 0, name));
  // The wait for the Hello starts before the line that says the controller
  // is here: whatever reacts to that line comes after the start.
  serve_started_ = clock();
  LOG_INFO("controller connected from %s (bound=%d)", route_.c_str(), link_->password_bound() ? 1 : 0);

  // In each pass tick() handles the link and its messages first, then the local decision is
  // polled. An accepted controller is served in the same pass. If authorize() gives up because the
  // capture did not start, admitted stays false and the pass goes on as one for a controller still
  // waiting.
  while (running_.load() && link_->connected()) {
    if (!tick()) break;
    const int decided = decision_.poll(clock());
    if (decided == kDecisionAccepted) {
      admitted_as_ = "confirmed";
      authorize(false);
    } else if (decided == kDecisionRefused) {
      end_with_text(L"已拒绝连接请求", kEndRefused);
      break;
    } else if (decided == kDecisionTimedOut) {
      request_over.notify();
      end_with_text(L"连接请求超时，已自动拒绝", kEndRequestTimeout);
      break;
    }
    if (decision_.admitted) {
      serve_admitted_pass();
      continue;
    }
    Packet replay;
    // A Hello handed back by the ticket check goes through on_hello() again. While that check
    // runs, the time limit for the Hello does not apply; otherwise a controller waiting for the
    // result could be dropped as silent.
    if (ticket_.collect(now_ms(), &replay)) on_hello(replay);
    if (!decision_.hello_seen && !ticket_.checking() && clock() - serve_started_ > kHelloWaitMs &&
        link_->connected()) {
      LOG_WARN("controller never sent Hello within %lld ms, dropping", static_cast<long long>(kHelloWaitMs));
      count_failure(route_, peer_fp_, false);
      link_->close();
      break;
    }
    Sleep(kUnadmittedPauseMs);
    frames_.next_frame = 0;
  }

  // Remote control was turned off while serving: the controller hears it even
  // when the loop ended on `running_` before a pass took the end request.
  if (!running_.load() && link_->connected() && !end_pending_.load()) {
    end_request_ = false;
    end_pending_ = true;
    link_->send_last(end_packet(kEndHostStopped));
  }
  // What the controller still said: its own EndSession counts as an explicit end.
  std::vector<Packet> rest;
  // This must come before finish_session(), which takes end_pending_ to tell an explicit end from
  // a lost link. The kind is in the first four payload bytes, and packets with fewer than eight
  // are skipped before it is read. Of all that is left only these two kinds still count, the move
  // to a punched connection only for an admitted controller on a host that is not a guest.
  link_->drain(&rest);
  for (const Packet& p : rest) {
    if (p.type != static_cast<uint32_t>(PacketType::Control) || p.payload.size() < 8) continue;
    const auto kind = static_cast<ControlKind>(get_u32(p.payload.data()));
    if (kind == ControlKind::EndSession) end_pending_ = true;
    if (kind == ControlKind::TcpPunchMove && decision_.admitted && !guest_) move_to_punched_tcp();
  }
  finish_session();
}

// Runs after tick() in the same pass, so a permission or flag changed by a message there already
// counts here. The sound senders get their current condition on every pass instead of on changes:
// start() with false is how they are told that sound is not wanted.
void HostEngine::serve_admitted_pass() {
  const uint32_t flags = session_flags_.load();
  if (admitted_mode() == AdmittedMode::Files) {
    // Files only: no picture, sound, voice or displays; clipboard files
    // when the file permission serves them.
    desktop_sound_.start(link_.get(), false, now_ms());
    voice_sound_.start(link_.get(), false, now_ms());
    voice_player_.stop();
    if (running_.load()) {
      clipboard_.poll(link_, false, (flags & kHelloClipFiles) && (perms_.load() & kPermFiles), now_ms());
    }
    Sleep(kWorkerPauseMs);
    return;
  }
  // peer_local_ comes from the route in authorize(). A controller on this same computer gets
  // neither desktop sound nor voice.
  const bool sound_wanted = link_->connected() && (flags & kHelloSoundWanted) && !peer_local_.load();
  const bool opus = (flags & kHelloAudioOption) != 0;
  const int64_t now = now_ms();
  desktop_sound_.set_use_opus(opus);
  voice_sound_.set_use_opus(opus);
  desktop_sound_.start(link_.get(),
                       audio_.load() && desktop_sound_on_.load() && sound_wanted && (perms_.load() & kPermSound), now);
  voice_sound_.start(link_.get(), voice_state_.load() == 2 && sound_wanted, now);
  if (voice_state_.load() != 2) voice_player_.stop();
  // This has to come before poll(): what was on the clipboard when sharing was switched on is
  // marked as seen first.
  if (clip_just_enabled_.exchange(false)) clipboard_.mark_seen();
  if (running_.load()) {
    const int mode = clip_mode_.load();
    const uint32_t perms = perms_.load();
    clipboard_.poll(link_, (mode == 1 || mode == 2) && (perms & kPermClipboard),
                    (flags & kHelloClipFiles) && (perms & kPermFiles), now);
  }
  display_follow_step(clock());
  resolution_step();
  refresh_displays();
  reboot_step(clock());
  recording_step();
  frame_step();
}

// Returns false when the session is to end. The host's own reasons to end are checked before the
// inbox is drained, so no message of the controller is dispatched after the host has decided to
// end the session.
bool HostEngine::tick() {
  const int64_t now = now_ms();
  // A last_receive_ms() of 0 means nothing has arrived yet; the wait for the Hello covers that
  // time. Here the link is closed without setting end_pending_, so finish_session() treats it as a
  // lost link and the controller may resume.
  if (link_->connected() && link_->last_receive_ms() != 0 && now - link_->last_receive_ms() > kLinkSilenceMs) {
    LOG_WARN("controller idle timeout, dropping");
    link_->close();
    return false;
  }
  // Both flags are taken before either is tested. With the two exchanges inside the condition, a
  // kick would leave the block flag set. A block needs a fingerprint; without one the controller
  // is only disconnected.
  const bool kick = kick_request_.exchange(false);
  const bool block = kick_block_request_.exchange(false);
  if (kick || block) {
    const std::string fp = peer_fp_;
    const std::string name = peer_name_;
    end_session(true, kEndKickedHere);
    if (block && !fp.empty()) {
      TrustStore::instance().block(fp, name);
      LOG_INFO("controller %s blocked", short_fingerprint(fp).c_str());
      status_text.notify(L"已断开并加入黑名单");
    } else {
      status_text.notify(L"已断开");
    }
    return false;
  }
  if (end_request_.exchange(false)) {
    end_pending_ = true;
    link_->send_last(end_packet(kEndHostStopped));
    return false;
  }
  if (forget_peer_request_.exchange(false)) forget_peer_identity();
  if (!check_idle()) return false;
  admit_second_controller();

  link_->drain(&inbox_);
  for (const Packet& p : inbox_) dispatch(p);

  // dispatch() may have closed the link, and factor_timeout_step() may do so as well, hence the
  // second check below.
  if (link_->connected()) {
    // Nothing is captured before the controller is let in.
    if (capture_started_) supervisor_.follow_input_desktop(static_cast<uint64_t>(now));
    factor_timeout_step(clock());
    if (!link_->connected()) return false;
    code_tick(clock());
    // Worked out anew on every pass, ahead of process_input_batch(), so that losing the input
    // desktop or stopping the host holds back the batch of this very pass. Capture state 1 blocks
    // input only while the capture is off the input desktop.
    input_allowed_ = decision_.admitted && admitted_mode() != AdmittedMode::Files &&
                     (capture_.state.load() != 1 || capture_.on_input_desktop.load()) && running_.load();
    process_input_batch(0);
    permission_step();
    voice_step();
    p2p_.tick(*link_, now);
    tcp_punch_step();
    udp_relay_step();
    tunnels_.host_tick();
    if (close_terminals_request_.exchange(false) && terms_.count() > 0) {
      LOG_INFO("terminal: closed from this computer");
      terms_.close_all(0, true);
    }
    terms_.reap_exited();
    update_terminal_count();
    if (decision_.admitted) fs_.send_pending(link_);
    std::wstring text;
    int tone = 0;
    if (files_.poll_status(link_, &file_status_, &text, &tone)) transfer_status.notify(text, tone);
    std::vector<TransferRow> rows;
    if (files_.rows(&rows_version_, &rows)) transfer_rows.notify(rows);
    facts_tick();
  }
  return link_->connected();
}

// Returns false when it has ended the session. The limit is in milliseconds: the switch counts
// seconds and wins when above 0, the setting counts minutes, so 10 gives 600000. A limit of 0
// turns the time-out off.
bool HostEngine::check_idle() {
  if (!decision_.admitted) return true;
  const int64_t env = idle_seconds_switch();
  const int64_t limit = env > 0 ? env * 1000 : static_cast<int64_t>(idle_disconnect_.load()) * 60000;
  // Half the limit at most, so that a short limit still warns before it ends.
  const int64_t lead = std::min<int64_t>(kIdleWarnLeadMs, limit / 2);
  const int64_t now = clock();
  const bool runs = limit > 0 && !view_only_now() && (perms_.load() & kPermInput) &&
                    !files_.transferring() && voice_state_.load() != 2;
  // While the time-out does not apply, as during a file transfer or a call, the last activity is
  // moved along. The full limit then starts when the transfer or call is over, instead of the
  // session ending at once.
  if (!runs) last_activity_ = now;
  const int64_t elapsed = now - last_activity_.load();
  if (runs && elapsed >= limit) {
    LOG_INFO("controller idle for %lld s, disconnecting", static_cast<long long>(elapsed / 1000));
    end_pending_ = true;
    refusal_deadline_ = clock() + kRefusalMs;
    forget_peer_identity();
    link_->send_last(end_packet(kEndIdleTimeout));
    status_text.notify(L"对方长时间无操作，已自动断开");
    return false;
  }
  const bool warned = runs && elapsed >= limit - lead;
  // The controller hears only about changes: the seconds left when the warning starts, 0 when it
  // is withdrawn. The seconds are rounded up, so 7500 ms left gives (7500 + 999) / 1000 = 8.
  if (warned != idle_warned_) {
    idle_warned_ = warned;
    const uint32_t seconds = warned ? static_cast<uint32_t>((limit - elapsed + 999) / 1000) : 0u;
    link_->send(make_control(ControlKind::IdleWarning, seconds));
  }
  return true;
}

// Lets the controller in. Capture is started first because it is the step that can fail: on
// failure the function returns with admitted still false, the identity forgotten and the end
// message sent, so nothing is left to resume. Everything after it assumes a working capture, or a
// files-only session.
void HostEngine::authorize(bool resumed) {
  // A file-transfer session sees nothing of the screen: nothing is captured.
  const bool files_only = admitted_mode() == AdmittedMode::Files;
  if (!capture_started_ && !files_only) {
    if (!capture_.start()) {
      LOG_ERROR("capture start failed after authorize");
      status_text.notify(L"屏幕画面获取失败，请关闭其他录屏或远程控制软件");
      end_pending_ = true;
      refusal_deadline_ = clock() + kRefusalMs;
      forget_peer_identity();
      link_->send_last(end_packet(kEndCaptureFailed));
      return;
    }
    capture_started_ = true;
    // The capture starts on the desktop this thread is on: the supervisor
    // follows from there.
    std::string desk;
    if (system_.input_desktop_name(&desk)) capture_.desktop_name = desk;
  }
  update_geometry(0, 0);
  // From here on the per-session choices start from their defaults, for a resumed controller too.
  decision_.admitted = true;
  decision_.pending = false;
  view_only_request_ = false;
  fps_cap_ = 0;
  bitrate_cap_ = 0;
  fixed_fps_ = false;
  desktop_sound_on_ = true;
  display_follow_ = false;
  follow_ = FollowTracking{};
  requested_screen_ = 0;
  screen_pending_ = false;
  // A restart asked for in an earlier session must not be carried out in the name of this
  // controller.
  reboot_requested_ = false;
  recording_notice_ = false;
  print_asked_ = false;
  colour_told_ = false;
  idle_warned_ = false;
  // check_idle() leaves this time alone before admission, so it is set here; otherwise the wait
  // for the local answer, or an older session, would count as idle time.
  last_activity_ = clock();
  set_session_permissions(resumed);
  const int64_t now = now_ms();
  {
    std::lock_guard lock(voice_mutex_);
    // A call carries over only to the same fingerprint, on a resumed session, before the deadline
    // set by finish_session(). The stored fingerprint is cleared below whatever the result, so it
    // serves one admission.
    voice_carry_ = resumed && !voice_carry_fp_.empty() && voice_carry_fp_ == peer_fp_ && now < voice_carry_deadline_;
  }
  voice_carry_fp_.clear();
  input_allowed_ = !files_only && (capture_.state.load() != 1 || capture_.on_input_desktop.load());
  route_ = link_->peer_label();
  peer_local_ = is_local_host(route_);
  forget_after_authorisation();
  std::string relay_side;
  {
    std::lock_guard<std::mutex> lock(relay_mutex_);
    relay_side = relay_route_;
  }
  const uint32_t flags = session_flags_.load();
  p2p_.start(relay_side, (flags & kHelloP2p) != 0, now);
  link_->enable_udp_stream((flags & kHelloStreamOverRelay) && route_ == "relay");
  send_host_state_ = true;
  send_host_facts_ = true;
  // A decoder can only begin at a key frame, so an encoder that is already open is asked for one.
  if (pipeline_.holder && pipeline_.holder->backend) pipeline_.holder->backend->request_key_frame();
  // A value other than 0 marks the session as authorised: finish_session() measures the duration
  // from it and picks the history reason by it.
  record_.authorized_at = now;
  record_.frames = 0;
  record_.bytes = 0;
  // send_if_room() and send_camera_packet() send nothing in any other state, so this follows the
  // setting of permissions and flags.
  set_state(kHostServing);
  const std::wstring name = utf8_to_wide(peer_name_);
  controller_authorized.notify(name, utf8_to_wide(route_));
  view_only_changed.notify(view_only_now() || (perms_.load() & kPermInput) == 0);
  if (admitted_mode() != AdmittedMode::Control) {
    LOG_INFO("controller admitted for %s only", mode_name(admitted_mode()));
  }
  publish_serving_facts(resumed);
  if (!resumed) status_text.notify(format_text(L"「%1」正在控制本机", {name.empty() ? std::wstring(L"未知设备") : name}));
}

// Both pairs have to go. finish_session() copies resume_id_ and resume_fp_ into the cached pair,
// so clearing only the cached one would bring the identity back at the end of the session.
void HostEngine::forget_peer_identity() {
  resume_id_ = 0;
  resume_fp_.clear();
  cached_peer_id_ = 0;
  cached_peer_fp_.clear();
  cached_peer_deadline_ = 0;
}

// end_pending_ makes finish_session() count this as an explicit end and keeps serve_session() from
// sending a second end message. The function does not leave the session loop; its caller has to.
void HostEngine::end_session(bool remember, uint32_t reason) {
  end_pending_ = true;
  refusal_deadline_ = clock() + kRefusalMs;
  const std::string fp = peer_fp_;
  forget_peer_identity();
  if (remember) decision_.remember(fp);
  link_->send_last(end_packet(reason));
}

void HostEngine::refuse(uint32_t reason) {
  end_pending_ = true;
  refusal_deadline_ = clock() + kRefusalMs;
  forget_peer_identity();
  // This puts the session back under the Hello wait in serve_session(), which closes the link if
  // the controller has not left by itself once kHelloWaitMs is over.
  decision_.hello_seen = false;
  link_->send_last(end_packet(reason));
}

void HostEngine::end_with_text(const std::wstring& text, uint32_t reason) {
  end_session(false, reason);
  status_text.notify(text);
}

// Tells the controller when the window under the pointer does not take this process's input (state
// 3) and when that is over (0). The target is looked up only after a click, and a message goes out
// only on a change. A privileged process just clears a mark left from before it was privileged.
void HostEngine::check_elevated_target(bool clicked) {
  if (!clicked) return;
  if (capture_.state.load() == 1 && !capture_.on_input_desktop.load()) return;
  if (system_.privileged()) {
    if (!blocked_target_) return;
    blocked_target_ = false;
  } else {
    const bool blocked = system_.pointer_target_blocked();
    if (blocked == blocked_target_) return;
    blocked_target_ = blocked;
    if (blocked) {
      link_->send(make_control(ControlKind::CaptureState, 3));
      return;
    }
  }
  // 0 is sent only if the capture itself is in state 0; otherwise it would hide the state the
  // capture is really in.
  if (capture_.state.load() == 0) link_->send(make_control(ControlKind::CaptureState, 0));
}

void HostEngine::finish_session() {
  inbox_.clear();
  ticket_.reset();
  tunnels_.close_host();
  input_allowed_ = false;
  view_only_request_ = false;
  // The input thread is stopped and joined before release_input(), so it cannot press anything
  // after the release.
  input_run_ = false;
  join_thread(input_thread_);
  release_input();
  drop_typing();
  // Read and cleared in one step: serve_session() does not reset this flag, so a value left here
  // would make the next lost link look like an explicit end.
  const bool ended = end_pending_.exchange(false);
  // A lost relayed link may come back on the punched connection.
  if (!ended && punch_ && punch_deadline_.load() == 0) punch_deadline_ = now_ms() + kPunchHandOverMs;
  if (report_.id > 0) {
    const int32_t kind = report_.kicked ? kEndKicked : (ended ? kEndNormal : kEndError);
    SessionReporter::instance().ended(report_.id, kind, report_.path, static_cast<int64_t>(record_.bytes));
    report_ = ReportedSession{};
  }
  // The controller went away with the local question still open: the question is withdrawn and the
  // attempt counts as a failure.
  if (decision_.pending) {
    request_over.notify();
    count_failure(route_, peer_fp_, false);
  }
  const bool admitted = decision_.admitted;
  // This is what lets a dropped controller resume within kResumeWindowMs, in the mode it had.
  // After forget_peer_identity() the values copied here are empty.
  if (admitted) {
    cached_peer_id_ = resume_id_;
    cached_peer_fp_ = resume_fp_;
    cached_peer_mode_ = admitted_mode();
    cached_peer_deadline_ = clock() + kResumeWindowMs;
  }
  decision_.admitted = false;
  decision_.pending = false;
  if (record_.open) {
    HistoryItem item;
    item.started = record_.started;
    const int64_t duration = record_.authorized_at ? now_ms() - record_.authorized_at : 0;
    item.duration = static_cast<uint32_t>(std::max<int64_t>(0, duration));
    item.outgoing = false;
    item.target = route_;
    item.peer = peer_name_;
    item.fp = peer_fp_;
    item.reason = record_.authorized_at ? kHistoryReasonClosed : kHistoryReasonUnauthorized;
    item.bytes = record_.bytes;
    // Average over the authorised time: 1800 frames in 60000 ms give 1800 * 1000 / 60000 = 30. A
    // duration of 0, as for a controller never admitted, is kept out of the division.
    item.fps = item.duration ? static_cast<uint32_t>(record_.frames * 1000 / item.duration) : 0;
    item.reconnects = 0;
    item.authorized = record_.authorized_at != 0;
    if (item.authorized) item.admitted = admitted_as_;
    SessionHistory::instance().add(item);
    if (item.authorized) session_summary.notify(utf8_to_wide(peer_name_), item.duration, record_.bytes);
    record_.open = false;
  }
  end_view_and_calls();
  if (admitted) end_features();
  stop_audio_sender(desktop_sound_);
  int voice = 0;
  bool carried = false;
  {
    std::lock_guard lock(voice_mutex_);
    // State and carry mark are taken together under the mutex, so a change from another thread
    // cannot fall between them. The notices go out after the lock is released. State 1 ends as a
    // missed call, 2 as a connected one.
    voice = voice_state_.exchange(0);
    carried = voice_carry_.exchange(false);
  }
  if (voice == 1) voice_missed.notify();
  if (voice == 2) voice_connected.notify(false);
  if (carried && admitted) {
    voice_carry_fp_ = peer_fp_;
    voice_carry_deadline_ = now_ms() + kVoiceCarryMs;
  }
  stop_audio_sender(voice_sound_);
  voice_player_.stop();
  clipboard_.end();
  files_.reset();
  fs_.clear();
  blocked_target_ = false;
  capture_.stop();
  capture_started_ = false;
  cpu_frame_ = CpuFrame{};
  ahead_frame_ = CpuFrame{};
  carried_dirty_ = DirtyRegion{{}, false};
  ahead_ = AheadGrab{};
  pipeline_.reset();
  link_->close();
  // The saved settings are taken in again, so the next controller starts from them and not from
  // what was changed during this session.
  apply_settings(load_settings());
  if (admitted) {
    privacy_screen.notify(false);
    input_lock.notify(false);
    // A session moving onto its punched connection has not ended: the
    // controller proves the same code there (or through the server when the
    // hand-over fails) and resumes.
    if (punch_deadline_.load() == 0) renew_after_session();
    session_ended.notify(ended);
  }
  // Comes after the clean-up because reload_settings() may stop and start a host it finds
  // listening. If the engine is no longer running, the state is left alone here.
  if (running_.load()) set_state(guest_ ? kHostOff : kHostListening);
  LOG_INFO("controller session ended");
}

}  // namespace kelvaron
