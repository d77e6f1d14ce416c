// The session's permission word: its first value when a controller is
// authorised (the setting, the bits chosen in the access prompt, or the word
// a resumed session ended with), and the host panel's changes, which switch
// off whatever a removed bit allowed.
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

namespace {

constexpr uint32_t kGuestDropped = kPermPrivacy | kPermTerminal;
constexpr uint32_t kGuestFeatureMask = 0xC08;

}  // namespace

void HostEngine::answer_auth(bool allowed, const std::wstring& request_id, uint32_t granted) {
  assert_ui_thread();
  const std::string id = wide_to_utf8(request_id);
  if (allowed) {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    granted_id_ = id;
    granted_bits_ = granted & kPermAll;
  }
  decision_.answer(allowed ? kAnswerAccept : kAnswerRefuse, id);
}

void HostEngine::change_permissions(uint32_t word) {
  // The panel grants within what the session was admitted for.
  perms_ = word & kPermAll & mode_permissions(admitted_mode());
  perms_change_pending_ = true;
}

bool HostEngine::swap_session_printing(bool on) {
  const bool was = print_.enabled();
  print_.set_enabled(on);
  return was;
}

void HostEngine::apply_file_permission(uint32_t word) {
  const bool files = (word & kPermFiles) != 0;
  fs_.allow(files, !view_only_now());
}

void HostEngine::set_session_permissions(bool resumed) {
  uint32_t word = default_perms_.load();
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    // Only the answer to this very request counts; an empty id never does.
    if (!granted_id_.empty() && granted_id_ == decision_.fingerprint) word = granted_bits_;
    granted_id_.clear();
    granted_bits_ = 0;
  }
  if (resumed) word = remembered_perms_.load();
  if (guest_) word &= ~kGuestDropped;
  word &= kPermAll & mode_permissions(admitted_mode());
  perms_ = word;
  perms_change_pending_ = false;
  remembered_perms_ = word;
  apply_file_permission(word);
  link_->send(make_control(ControlKind::Permissions, word));
  controller_features_ = 0;
  link_->send(make_control(ControlKind::Features,
                           guest_ ? (feature_switches() & kGuestFeatureMask) : feature_switches()));
  if (guest_ || other_sessions_.load() > 0) guest_state_changed_ = true;
  permissions_sent.notify(word);
  LOG_INFO("session permissions 0x%02x%s", word, resumed ? " (resumed)" : "");
  recording_step();
}

void HostEngine::permission_step() {
  if (!perms_change_pending_.exchange(false) || !decision_.admitted) return;
  const uint32_t word = perms_.load();
  remembered_perms_ = word;
  apply_file_permission(word);
  if (!(word & kPermInput)) {
    release_input();
    lock_after_session.notify(false);
  }
  if (!(word & kPermPrivacy)) {
    privacy_screen.notify(false);
    input_lock.notify(false);
  }
  if (!(word & kPermSound)) {
    speaker_mute.notify(false);
    hang_up_voice();
  }
  if (!(word & kPermFiles)) {
    // What the permission allowed stops now: transfers under way and the
    // serving of clipboard files.
    files_.cancel_all();
    clipboard_.stop_file_serving();
    if (print_.enabled() || print_asked_.load()) {
      print_asked_ = false;
      print_.set_enabled(false);
      remote_printing.notify(false);
    }
  }
  if (!(word & kPermTunnels)) tunnels_.withdraw_host();
  if (!(word & kPermTerminal)) {
    terms_.close_all(static_cast<uint32_t>(TermCloseReason::NoPermission), true);
    update_terminal_count();
  }
  link_->send(make_control(ControlKind::Permissions, word));
  view_only_changed.notify(view_only_now() || !(word & kPermInput));
  LOG_INFO("session permissions changed to 0x%02x", word);
}

}  // namespace kelvaron
