// What the session window asks of the host: the picture's options, the
// host's switches, its operations, chat and the logon password. Each choice
// is kept for the next admission (send_session_options) and sent now when
// the link is up and the host admitted this controller.
#include <string>

#include "core/base/Log.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

// Shared gate for most setters here. A false return means the link is down or the host has not
// admitted this controller, and nothing is queued. True means the message was handed to the link;
// the link's own send result is not looked at.
bool SessionEngine::send_control(ControlKind kind, uint32_t value) {
  if (!link_->connected() || !host_admitted_.load()) return false;
  link_->send(make_control(kind, value));
  return true;
}

// The choice is stored before the send is tried, so a false return still leaves it in place for
// the next admission. False here is not a rejected preset.
bool SessionEngine::set_quality(int preset) {
  assert_ui_thread();
  opt_quality_ = preset;
  return send_control(ControlKind::Quality, static_cast<uint32_t>(preset));
}

bool SessionEngine::set_frame_rate(int fps) {
  assert_ui_thread();
  opt_frame_rate_ = fps;
  return send_control(ControlKind::FrameRate, static_cast<uint32_t>(fps));
}

bool SessionEngine::set_custom_bitrate(int mbps) {
  assert_ui_thread();
  opt_custom_mbps_ = mbps;
  return send_control(ControlKind::CustomBitrate, static_cast<uint32_t>(mbps));
}

bool SessionEngine::set_colour(int colour) {
  assert_ui_thread();
  opt_colour_ = colour;
  return send_control(ControlKind::Colour, static_cast<uint32_t>(colour));
}

void SessionEngine::set_bitrate_cap(int mbps) {
  assert_ui_thread();
  // exchange returns the previous cap, so setting the same value again sends nothing. The cap is
  // stored as given but sent times 1000: a cap of 20 goes out as 20000, whereas set_custom_bitrate
  // sends its number unscaled.
  if (rate_cap_mbps_.exchange(mbps) != mbps) send_control(ControlKind::BitrateCap, static_cast<uint32_t>(mbps) * 1000);
}

void SessionEngine::set_fixed_fps(bool on) {
  assert_ui_thread();
  if (fixed_fps_.exchange(on) != on) send_control(ControlKind::FixedFps, on ? 1 : 0);
}

// These four are kept on this side; no message goes to the host, so there is no result to return.
void SessionEngine::set_render_options(bool vsync, bool lag_guard, bool hardware_decoding, bool software_rendering) {
  assert_ui_thread();
  vsync_ = vsync;
  lag_guard_ = lag_guard;
  hardware_decoding_wanted_ = hardware_decoding;
  software_rendering_wanted_ = software_rendering;
}

// Resets the stored wishes without sending anything, so a host that is connected now is not told.
// host_sound_ is left as it was. The -1 for colour lies outside what a 0-based choice would use.
void SessionEngine::forget_host_switches() {
  assert_ui_thread();
  lock_after_wanted_ = false;
  host_mute_wanted_ = false;
  opt_colour_ = -1;
  privacy_screen_ = false;
  input_lock_ = false;
}

bool SessionEngine::set_privacy_screen(bool on) {
  assert_ui_thread();
  // No comparison with the old value here, unlike set_fixed_fps: setting the same state again
  // sends it again.
  privacy_screen_ = on;
  return send_control(ControlKind::PrivacyScreen, on ? 1 : 0);
}

bool SessionEngine::set_input_lock(bool on) {
  assert_ui_thread();
  input_lock_ = on;
  return send_control(ControlKind::InputLock, on ? 1 : 0);
}

bool SessionEngine::set_host_sound(bool on) {
  assert_ui_thread();
  host_sound_ = on;
  return send_control(ControlKind::HostSound, on ? 1 : 0);
}

void SessionEngine::set_lock_after_end(bool on) {
  assert_ui_thread();
  lock_after_wanted_ = on;
  // Without this bit in host_features_ the message is skipped, but the wish stays stored.
  // set_host_mute works the same way with its own bit.
  if (host_features_.load() & kHostFeatureLockAfter) send_control(ControlKind::LockAfterEnd, on ? 1 : 0);
}

void SessionEngine::set_host_mute(bool on) {
  assert_ui_thread();
  host_mute_wanted_ = on;
  if (host_features_.load() & kHostFeatureMute) send_control(ControlKind::HostMute, on ? 1 : 0);
}

bool SessionEngine::choose_display(int index) {
  assert_ui_thread();
  chosen_display_ = index;
  return send_control(ControlKind::Monitor, static_cast<uint32_t>(index));
}

void SessionEngine::set_view_only(bool on) {
  assert_ui_thread();
  // An unchanged value stops here, so keys are not released or synced a second time.
  if (view_only_.exchange(on) == on) return;
  // Order matters: held keys are released before ViewOnly is sent, and on the way back the lock
  // keys are synced after the host has been told that view-only ended.
  if (on) release_keys();
  send_control(ControlKind::ViewOnly, on ? 1 : 0);
  if (!on) sync_lock_keys();
}

void SessionEngine::set_clipboard_directions(bool send, bool receive) {
  assert_ui_thread();
  clip_send_ = send;
  clip_receive_ = receive;
}

void SessionEngine::set_voice_wanted(bool wanted) {
  assert_ui_thread();
  if (voice_wanted_.exchange(wanted) == wanted) return;
  // Cleared before the link test, so voice stops counting as live even when no message can be
  // sent.
  if (!wanted) voice_live_ = false;
  if (!link_->connected() || !host_admitted_.load()) return;
  if (wanted) {
    request_voice();
  } else {
    send_control(ControlKind::VoiceRequest, 0);
  }
}

bool SessionEngine::lock_host_screen() {
  assert_ui_thread();
  // Locking the screen counts as input, so it needs both view-only off and the input permission
  // bit set.
  if (view_only_.load() || !(host_permissions_.load() & kPermissionInput)) return false;
  return send_control(ControlKind::LockComputer, 0);
}

bool SessionEngine::send_secure_attention() {
  assert_ui_thread();
  return !view_only_.load() && send_control(ControlKind::SecureAttention, 0);
}

bool SessionEngine::request_refresh() {
  assert_ui_thread();
  // The claim comes last in the chain on purpose: || stops at the first true test, so no key frame
  // claim is made for a request that could not be sent anyway.
  if (!link_->connected() || !host_admitted_.load() || !claim_key_frame_request()) return false;
  LOG_INFO("picture refresh: asking the host for a key frame");
  link_->send(make_control(ControlKind::RefreshPicture, 1));
  return true;
}

bool SessionEngine::request_reboot() {
  assert_ui_thread();
  return send_control(ControlKind::RebootRequest, 0);
}

bool SessionEngine::request_print(bool on) {
  assert_ui_thread();
  return send_control(ControlKind::PrintRequest, on ? 1 : 0);
}

bool SessionEngine::request_virtual_display(uint32_t value) {
  assert_ui_thread();
  return send_control(ControlKind::VirtualDisplay, value);
}

bool SessionEngine::send_chat(const std::string& text) {
  assert_ui_thread();
  // Chat is gated by the feature bit rather than by host_admitted_, which is why it does not go
  // through send_control.
  if (text.empty() || !link_->connected() || !(host_features_.load() & kHostFeatureChat)) return false;
  link_->send(make_chat(text));
  return true;
}

bool SessionEngine::send_logon_password(const std::string& utf8) {
  assert_ui_thread();
  // size() counts UTF-8 bytes, not characters: a password of ten Chinese characters is usually 30
  // bytes against kMaxLogonText.
  if (utf8.empty() || utf8.size() > kMaxLogonText || !link_->connected() || !host_admitted_.load()) return false;
  // Here the link's own send result is returned, so false can also mean that the link did not take
  // the message.
  return link_->send(make_logon(utf8));
}

bool SessionEngine::announce_recording(bool on) {
  assert_ui_thread();
  if (!(host_features_.load() & kHostFeatureRecordingNotice)) return false;
  // The start has the full gate of send_control, admission included; the stop below needs just an
  // open link.
  if (on) return send_control(ControlKind::Recording, 1);
  // The stop goes out while the link is open, admitted or not.
  if (!link_->connected()) return false;
  link_->send(make_control(ControlKind::Recording, 0));
  return true;
}

bool SessionEngine::link_connected() const { return link_->connected(); }

std::string SessionEngine::peer_fingerprint() const { return link_->peer_fingerprint(); }

std::string SessionEngine::local_address() const { return link_->local_address(); }

}  // namespace kelvaron
