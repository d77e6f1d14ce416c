// The passwords the link's handshake accepts: the temporary code (made,
// shown, renewed on schedule and kept in temp_code.json), the fixed password,
// and the one-time code of a reverse-connect invitation; and the invitations
// themselves. The host never compares a code: the handshake's proof does.
#include <algorithm>
#include <cstring>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

namespace {

// The code, device code and address are each held to their own limit. At their largest, with the
// two separators, they come to 26 + 1 + 16 + 1 + 64 = 108 bytes, so a well-formed invitation fits
// in the 160 allowed for the payload.
constexpr size_t kReverseCodeChars = 26;
constexpr size_t kMaxInviteDeviceCode = 16;
constexpr size_t kMaxInviteAddress = 64;
constexpr size_t kMaxInvitePayload = 160;

// The characters are overwritten before clear(), which on its own just sets the length to zero and
// leaves the old bytes in the buffer.
void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace

// Maps the rotation setting to a lifetime: 2 is one hour, 3 twelve hours, 4 a day. 0 means the
// code does not expire by age; settings 0 and 1 land there and are handled by renew_after_session
// and apply_code_settings.
int64_t code_period_ms(int32_t code_rotate) {
  switch (code_rotate) {
    case 2: return 3600000;
    case 3: return 43200000;
    case 4: return 86400000;
    default: return 0;
  }
}

// Decides whether an existing code still fits the current settings. With code_rotate 2, a code
// created at 1000 passes up to 3600999 and fails from 3601000. A creation time later than now, as
// after the wall clock was set back, also fails, because its age cannot be known.
bool temp_code_valid(const TempCode& code, int32_t length, bool letters, int32_t code_rotate, int64_t now) {
  if (code.letters != letters || code.code.size() != static_cast<size_t>(length)) return false;
  const char* alphabet = letters ? kTempCodeLetters : kTempCodeDigits;
  // strchr also finds the terminating zero of the alphabet, so a zero byte inside the code has to
  // be rejected separately.
  for (char c : code.code)
    if (c == '\0' || std::strchr(alphabet, c) == nullptr) return false;
  const int64_t period = code_period_ms(code_rotate);
  if (period != 0 && (code.created > now || now - code.created >= period)) return false;
  return true;
}

// ---- Access codes -----------------------------------------------------------

void HostEngine::apply_code_settings(const Settings& s) {
  const bool first = !codes_applied_;
  codes_applied_ = true;
  // Worked out before the fields below are overwritten, since it asks about the previous settings:
  // a temporary code that was out of use under fixed password only is not brought back when that
  // mode ends.
  const bool may_stay = !first && !(!fixed_password_.empty() && auth_mode_ == 2);
  fixed_password_ = s.password;
  auth_mode_ = s.auth_mode;
  fixed_unreadable_ = s.auth_mode == 2 && s.password.empty() && s.password_unreadable;
  // Lengths other than 8 and 10 become 6, so a setting of 7 gives a six-character code.
  code_length_ = (s.code_length == 8 || s.code_length == 10) ? s.code_length : 6;
  code_letters_ = s.code_letters != 0;
  const int64_t wall_now = wall();
  const bool fixed_only = !fixed_password_.empty() && auth_mode_ == 2;
  if (!fixed_only && !fixed_unreadable_) {
    TempCode stored;
    // Rotation 1 skips the stored code, so each start of the engine makes a new one.
    if (first && s.code_rotate != 1 && load_temp_code(&stored) &&
        temp_code_valid(stored, code_length_, code_letters_, s.code_rotate, wall_now)) {
      temp_code_ = stored;
    } else if (!(may_stay && temp_code_valid(temp_code_, code_length_, code_letters_,
                                             s.code_rotate >= 2 && s.code_rotate <= 4 ? s.code_rotate : 0, wall_now))) {
      // Renewing already hands the passwords to the link, hence the return before the call below.
      renew_temp_code_locked();
      return;
    }
  }
  apply_access_passwords();
}

// Turns the settings into the two passwords the link accepts. With a fixed password set, mode 2
// makes it the primary and leaves no second; mode 1 accepts the temporary code alone; other modes
// take the temporary code first and the fixed password second. Without a fixed password the
// temporary code is primary, even in mode 2.
void HostEngine::apply_access_passwords() {
  if (fixed_unreadable_) {
    // Fixed password only, and it cannot be read: no code may stand in for
    // it, so every controller is asked about.
    if (!unreadable_warned_) {
      unreadable_warned_ = true;
      LOG_WARN("the fixed password cannot be read (another Windows user, or damaged): no access code admits a "
               "controller, each one needs a local click until the password is set again");
    }
    temp_primary_ = false;
    password_text_.clear();
    link_->set_password(std::string());
    link_->set_second_password(std::string());
    return;
  }
  unreadable_warned_ = false;
  temp_primary_ = !(!fixed_password_.empty() && auth_mode_ == 2);
  const std::string secondary = temp_primary_ && !fixed_password_.empty() && auth_mode_ != 1 ? fixed_password_ : "";
  const std::string primary = temp_primary_ ? temp_code_.code : fixed_password_;
  password_text_ = utf8_to_wide(primary);
  link_->set_password(primary);
  link_->set_second_password(secondary);
}

// Needs identity_mutex_ held and does not publish. Callers publish after releasing the lock,
// because publish_identity takes the same mutex and would deadlock. False means there is now no
// temporary code.
bool HostEngine::renew_temp_code_locked() {
  TempCode fresh = make_temp_code(code_length_, code_letters_, wall());
  if (fresh.code.empty()) {
    // No randomness, no code: the old one is withdrawn rather than kept, and
    // the code step tries again.
    LOG_ERROR("temporary code could not be made (no random numbers); no temporary code until one can be");
    wipe(temp_code_.code);
    apply_access_passwords();
    return false;
  }
  wipe(temp_code_.code);
  temp_code_ = std::move(fresh);
  // Written out so that the next start can pick the code up again in apply_code_settings.
  save_temp_code(temp_code_);
  apply_access_passwords();
  return true;
}

void HostEngine::renew_temp_code() {
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    if ((!fixed_password_.empty() && auth_mode_ == 2) || fixed_unreadable_) return;
    renew_temp_code_locked();
  }
  publish_identity();
}

HostEngine::AccessFacts HostEngine::access_facts() {
  AccessFacts facts;
  facts.code_rotate = code_rotate_.load();
  std::lock_guard<std::mutex> lock(identity_mutex_);
  facts.fixed_set = !fixed_password_.empty();
  facts.auth_mode = auth_mode_;
  return facts;
}

// Copies the texts under the lock and notifies after releasing it, so a listener may call back
// into methods that take identity_mutex_.
void HostEngine::publish_identity() {
  std::wstring display, password;
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    display = utf8_to_wide(device_code_display_);
    password = password_text_;
  }
  identity_changed.notify(display, password, bound_port_.load());
}

void HostEngine::renew_after_bad_codes() {
  bool renewed = false;
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    if (!(!fixed_password_.empty() && auth_mode_ == 2) && !fixed_unreadable_) renewed = renew_temp_code_locked();
  }
  if (renewed) {
    // Reached only when the temporary code really changed; with a fixed password alone there is
    // nothing to replace and the person just gets advice.
    forget_peer_request_ = true;
    publish_identity();
    status_text.notify(L"多次密码错误，临时密码已更换");
  } else {
    status_text.notify(L"多次密码错误，建议加强固定密码");
  }
}

// Periodic step with two clocks: now drives the invitation deadline and the check interval, while
// the age of the temporary code is measured in wall time, which still means something after a
// restart.
void HostEngine::code_tick(int64_t now) {
  if (guest_) return;
  bool reverse_gone = false;
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    if (!reverse_code_.empty() && now > reverse_deadline_) {
      clear_reverse_code();
      reverse_gone = true;
    }
  }
  if (reverse_gone) {
    LOG_INFO("reverse: nobody came back in time, the one-time code is gone");
    reverse_code_changed.notify();
  }
  // The invitation above is checked on each call; the temporary code only once per kCodeCheckMs.
  if (now < next_code_check_) return;
  next_code_check_ = now + kCodeCheckMs;
  bool renewed = false;
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    if ((!fixed_password_.empty() && auth_mode_ == 2) || fixed_unreadable_ || !codes_applied_) return;
    const int32_t rotate = code_rotate_.load();
    const int64_t period = code_period_ms(rotate);
    const int64_t wall_now = wall();
    // Tested before the period, so a failed renewal is retried under every rotation setting,
    // including those that never expire by time.
    if (temp_code_.code.empty()) {
      renewed = renew_temp_code_locked();  // a code that could not be made before
    } else if (period != 0 && (wall_now < temp_code_.created || wall_now - temp_code_.created >= period)) {
      renewed = renew_temp_code_locked();
      if (renewed) LOG_INFO("temporary code renewed on schedule");
    }
  }
  if (renewed) publish_identity();
}

// Rotation 0 means one code per session. The other settings keep their code when a session ends.
void HostEngine::renew_after_session() {
  if (guest_ || code_rotate_.load() != 0) return;
  bool renewed = false;
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    if ((!fixed_password_.empty() && auth_mode_ == 2) || fixed_unreadable_) return;
    renewed = renew_temp_code_locked();
  }
  if (!renewed) return;
  LOG_INFO("temporary code renewed after the session");
  publish_identity();
}

// ---- Reverse one-time code --------------------------------------------------

void HostEngine::clear_reverse_code() {
  // Expects identity_mutex_ held. With no code armed it returns before touching the link, so it
  // can be called freely.
  if (reverse_code_.empty()) return;
  wipe(reverse_code_);
  reverse_fp_.clear();
  reverse_deadline_ = 0;
  link_->set_reverse_code(std::string());
}

// One invitation exists at a time: arming a new one drops the earlier code. The fingerprint ties
// the code to the device that was invited.
void HostEngine::arm_reverse_code(const std::string& code, const std::string& fingerprint) {
  std::lock_guard<std::mutex> lock(identity_mutex_);
  clear_reverse_code();
  reverse_code_ = code;
  reverse_fp_ = fingerprint;
  reverse_deadline_ = clock() + kReverseCodeMs;
  link_->set_reverse_code(code);
  LOG_INFO("reverse: waiting %lld s for %s to connect back", static_cast<long long>(kReverseCodeMs / 1000),
           short_fingerprint(fingerprint).c_str());
}

void HostEngine::withdraw_reverse_code() {
  std::lock_guard<std::mutex> lock(identity_mutex_);
  if (reverse_code_.empty()) return;
  LOG_INFO("reverse: the one-time code is withdrawn");
  clear_reverse_code();
}

// Consumes the code on success, so it works once. A wrong fingerprint leaves it armed for the
// invited device, and a late caller leaves the clean-up to code_tick. Exactly at the deadline it
// still counts, as it does there.
bool HostEngine::take_reverse_code(const std::string& fingerprint) {
  std::lock_guard<std::mutex> lock(identity_mutex_);
  if (reverse_code_.empty() || reverse_fp_ != fingerprint || clock() > reverse_deadline_) return false;
  LOG_INFO("reverse: %s came back with the one-time code", short_fingerprint(fingerprint).c_str());
  clear_reverse_code();
  return true;
}

void HostEngine::answer_reverse(uint32_t answer) {
  if (state_.load() != kHostServing) return;
  link_->send(make_control(ControlKind::ReverseAnswer, answer));
  LOG_INFO("reverse: answered %u", answer);
}

Packet make_reverse_invite(const ReverseInvite& invite) {
  Packet p;
  p.type = static_cast<uint32_t>(PacketType::ReverseInvite);
  const std::string text = invite.code + "\n" + invite.device_code + "\n" + invite.address;
  p.payload.assign(text.begin(), text.end());
  return p;
}

// Accepts exactly three fields split by two newlines, with the code first, then device code, then
// address. A code followed by "\n123456789\n" is valid and has an empty address. The result is
// written only after all checks pass, and out may be null to check without keeping it.
bool parse_reverse_invite(const Packet& packet, ReverseInvite* out) {
  if (packet.type != static_cast<uint32_t>(PacketType::ReverseInvite) || packet.payload.size() > kMaxInvitePayload)
    return false;
  const std::string text(packet.payload.begin(), packet.payload.end());
  const size_t first = text.find('\n');
  if (first == std::string::npos) return false;
  const size_t second = text.find('\n', first + 1);
  if (second == std::string::npos || text.find('\n', second + 1) != std::string::npos) return false;
  ReverseInvite invite;
  invite.code = text.substr(0, first);
  invite.device_code = text.substr(first + 1, second - first - 1);
  invite.address = text.substr(second + 1);
  if (invite.code.size() != kReverseCodeChars) return false;
  for (char c : invite.code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  if (invite.device_code.size() > kMaxInviteDeviceCode) return false;
  for (char c : invite.device_code)
    if (c < '0' || c > '9') return false;
  if (invite.address.size() > kMaxInviteAddress) return false;
  for (char c : invite.address)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::strchr(".:-[]", c) != nullptr))
      return false;
  // An address needs a colon: "pc-1" is refused, "pc-1:5000" is accepted.
  if (!invite.address.empty() && invite.address.find(':') == std::string::npos) return false;
  // Either field may be empty, but not both, or there would be no way to reach the inviting
  // device.
  if (invite.device_code.empty() && invite.address.empty()) return false;
  if (out) *out = std::move(invite);
  return true;
}

void HostEngine::on_reverse_invite(const Packet& packet) {
  ReverseInvite invite;
  if (!parse_reverse_invite(packet, &invite)) {
    LOG_WARN("reverse: malformed invite dropped");
    return;
  }
  LOG_INFO("reverse: the controller asks this device to control it back (%s)",
           invite.device_code.empty() ? "by address" : "by device code");
  // The fingerprint comes from the link, not from the packet, so the invitation cannot name a
  // different sender.
  reverse_invited.notify(invite, utf8_to_wide(peer_name_), link_->peer_fingerprint());
}

}  // namespace kelvaron
