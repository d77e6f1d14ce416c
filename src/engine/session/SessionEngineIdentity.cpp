// The host identity check: when a host must prove it is the one the user or
// the server knows, the verdict the link's handshake asks for, the texts of a
// failed handshake, and the opening of a connected session.
#include "core/api/ConnectTicket.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/link/Identity.h"
#include "core/link/IdentityKey.h"
#include "core/net/Net.h"
#include "core/relay/ConnectRace.h"
#include "core/relay/RelayClient.h"
#include "core/store/TrustStore.h"
#include "engine/session/EndTexts.h"
#include "engine/session/SessionEngine.h"
#include "engine/session/WrongPasswords.h"

namespace kelvaron {

namespace {

bool first_confirm_local() {
  // Read once per process. With the switch on, a host on this same machine loses its exemption
  // from the first-contact check in prepare_identity_check.
  static const bool on = get_env("KELVARON_FIRST_CONFIRM_LOCAL") == "1";
  return on;
}

// Turns the whole check off, for every host: test builds only.
bool no_first_confirm() {
#if defined(KELVARON_TEST_BUILD)
  static const bool on = get_env("KELVARON_NO_FIRST_CONFIRM") == "1";
  return on;
#else
  return false;
#endif
}

// Handshake results the explanation knows; anything else reads as a cut.
int known_result(int32_t result) {
  switch (result) {
    case kHandshakeBadHello:
    case kHandshakeWrongPassword:
    case kHandshakePasswordRequired:
    case kHandshakeRefused:
    case kHandshakeProbed:
      return result;
    default:
      return kHandshakeIo;
  }
}

}  // namespace

std::string fingerprint_groups(const std::string& fingerprint) {
  std::string out;
  for (size_t i = 0; i < fingerprint.size(); ++i) {
    // The space goes in before every fourth character except the first: "a1b2c3d4e5" becomes "a1b2
    // c3d4 e5", with no space at either end.
    if (i != 0 && i % 4 == 0) out += ' ';
    out += fingerprint[i];
  }
  return out;
}

// Decides before a handshake whether the password may be sent and which identity to demand, then
// sets the link up for it. Returns true when there is an expected fingerprint, from the pairing or
// from a relay; the caller uses that for its log line.
bool SessionEngine::prepare_identity_check(bool server_route, const RelayPairing& pairing,
                                           const std::string& local_host, const std::string& password,
                                           const std::vector<std::string>& relays, const std::string& code,
                                           bool server_possible) {
  std::string accepted;
  std::string confirmed;
  {
    std::lock_guard<std::mutex> lock(engine_mutex);
    accepted = accepted_identity_;
    confirmed = confirmed_identity_;
  }
  const bool first_confirmed = first_identity_confirmed_.load();

  TrustStore& trust = TrustStore::instance();
  const bool readable = trust.is_readable();
  // With nullptr this asks only whether a pin exists; the verdict compares the value later.
  const bool pinned = trust.pinned_fingerprint(peer_key_, nullptr);

  const bool local_machine = !server_route && is_local_host(local_host) && !first_confirm_local();
  // Any one of these exempts the host. A remote host with a password, no pin and no confirmation
  // is checked; with an empty password it is checked only when the trust store can't be read,
  // since a missing pin then proves nothing.
  const bool check =
      !(first_confirmed || pinned || local_machine || no_first_confirm() || (password.empty() && readable));
  if (check && password.empty())
    LOG_WARN("connect: remembered hosts can't be read (trust.json), checking %s's identity first", peer_key_.c_str());

  std::string expected;
  // A host reached through the server for the first time: what the server
  // vouches for is the identity it must prove, password or not.
  if (server_route && !pinned && !pairing.attested.empty()) expected = pairing.attested;
  bool probe = false;
  if (check) {
    // On the direct route there is no pairing to vouch for the host, so the relays are asked which
    // identity belongs to this code.
    if (!server_route && server_possible) expected = relay_whois(relays, code, &cancel_requested_);
    // Nobody vouches for the host, so the handshake is to fetch its fingerprint for the user to
    // compare.
    probe = expected.empty();
  } else if (server_route && !pinned && !first_confirmed && !no_first_confirm() && pairing.pin_unverified) {
    // The server's statement came but did not verify: the user checks.
    probe = true;
  }

  link_->set_probe_only(probe);
  // During a probe the password is withheld: the host has not been identified yet.
  link_->set_password(probe ? std::string() : password);
  install_peer_verdict(accepted, confirmed, first_confirmed, expected, server_route);
  return !expected.empty();
}

void SessionEngine::install_peer_verdict(const std::string& accepted, const std::string& confirmed,
                                         bool first_confirmed, const std::string& expected, bool server_route) {
  // The strings are captured by value because the handshake calls this after the caller's locals
  // may be gone. peer_key_ is read through this at that moment, so it must not change during the
  // handshake.
  link_->set_peer_verdict([this, accepted, confirmed, first_confirmed, expected, server_route](const std::string& fp) {
    if (first_confirmed && !confirmed.empty() && !same_fingerprint(fp, confirmed)) {
      std::lock_guard<std::mutex> lock(engine_mutex);
      // Keeping the fingerprint is what lets explain_failure tell a changed identity from a plain
      // refusal by the host.
      seen_fingerprint_ = fp;
      return PeerVerdict::Refuse;
    }
    TrustStore& trust = TrustStore::instance();
    std::string pinned;
    if (trust.pinned_fingerprint(peer_key_, &pinned) && !same_fingerprint(fp, pinned)) {
      // Consent covers one fingerprint, not any change: if the user accepted A and the host now
      // shows B, it is refused and B is reported.
      if (accept_new_identity_.load() && same_fingerprint(fp, accepted)) {
        // The user accepted exactly this new identity: the old pin goes, the
        // session opening pins the new one.
        trust.forget_host(peer_key_);
      } else {
        std::lock_guard<std::mutex> lock(engine_mutex);
        seen_fingerprint_ = fp;
        return PeerVerdict::Refuse;
      }
    }
    if (!expected.empty() && !same_fingerprint(fp, expected)) {
      LOG_WARN("identity %s is not the one the server vouches for (%s)", short_fingerprint(fp).c_str(),
               short_fingerprint(expected).c_str());
      // Through the server a mismatch with the vouched identity is refused outright. On the direct
      // route it turns into a probe, so the user gets to compare the fingerprint instead.
      if (server_route) {
        vouch_mismatch_ = true;
        return PeerVerdict::Refuse;
      }
      return PeerVerdict::Probe;
    }
    // No objection: the handshake goes on under the probe setting chosen earlier.
    return PeerVerdict::None;
  });
}

// Turns the link's last result into text, end code and fatal flag. Failures start out fatal with
// kEndOther; a cut connection and a probe without a fingerprint are the ones set back to
// non-fatal.
void SessionEngine::explain_failure(bool via_server, std::wstring* text, bool* fatal) {
  const int result = known_result(link_->last_result());
  end_.handshake_failure = result;
  *fatal = true;
  end_.failure_code = kEndOther;
  std::string seen;
  {
    std::lock_guard<std::mutex> lock(engine_mutex);
    seen = seen_fingerprint_;
  }
  switch (result) {
    case kHandshakeBadHello:
      *text = L"双方版本不兼容，请升级到最新版本";
      end_.failure_code = kEndVersion;
      return;
    case kHandshakeWrongPassword:
      *text = L"密码错误，请向对方确认";
      end_.failure_code = kEndWrongPassword;
      // These notes feed lockout_suspected in later attempts; on_connected clears them after a
      // success.
      note_wrong_password(peer_key_);
      return;
    case kHandshakePasswordRequired:
      *text = L"请输入连接密码";
      end_.failure_code = kEndPasswordNeeded;
      return;
    case kHandshakeRefused:
      // Tested first because a vouch mismatch leaves seen_fingerprint_ empty and would otherwise
      // read as the host's own refusal.
      if (vouch_mismatch_) {
        *text = L"对方设备验证失败，已断开";
      } else if (!seen.empty()) {
        *text = L"对方设备指纹已变化";
        const std::string short_form = short_fingerprint(seen);
        LOG_WARN("host identity changed for %s (now %s)", peer_key_.c_str(), short_form.c_str());
        {
          std::lock_guard<std::mutex> lock(engine_mutex);
          // The full fingerprint is kept here because the signal below carries just the short
          // form. The lock is released before notify, so a handler is free to take engine_mutex.
          accepted_identity_pending_ = seen;
        }
        identity_changed.notify(utf8_to_wide(peer_key_), utf8_to_wide(short_form));
      } else if (lockout_suspected(peer_key_)) {
        // Through the relay a locked-out controller is refused in the
        // handshake rather than cut before it.
        LOG_INFO("connect: the host refused the handshake right after repeated wrong passwords, probably locked out");
        *text = L"密码错误次数过多，请稍后重试";
        end_.failure_code = kEndTooMany;
      } else {
        *text = L"对方已拒绝本机连接";
        end_.failure_code = kEndTooMany;
      }
      return;
    case kHandshakeProbed: {
      const std::string fp = link_->peer_fingerprint();
      // Without a fingerprint there is nothing for the user to compare, so no question is raised
      // and the failure is not fatal.
      if (fp.empty()) {
        *text = L"无法获取对方设备指纹";
        *fatal = false;
        return;
      }
      *text = TrustStore::instance().is_readable() ? L"首次连接，请核对对方设备指纹" : L"请核对对方设备指纹";
      const std::string short_form = short_fingerprint(fp);
      {
        std::lock_guard<std::mutex> lock(engine_mutex);
        // Held as pending until the user answers; the signal shows the short form, but a later
        // confirmation has to be compared with the whole value.
        confirmed_identity_pending_ = fp;
      }
      LOG_INFO("first-host identity %s for %s", short_form.c_str(), peer_key_.c_str());
      identity_first_seen.notify(utf8_to_wide(peer_key_), utf8_to_wide(short_form));
      return;
    }
    default:
      *fatal = false;
      // A locked-out controller may just be cut off, which looks like a network fault; earlier
      // wrong passwords for this host tip the explanation towards a lockout.
      if (lockout_suspected(peer_key_)) {
        LOG_INFO("connect: the host cut the handshake right after repeated wrong passwords, probably locked out");
        *text = L"密码错误次数过多，请稍后重试";
        end_.failure_code = kEndTooMany;
      } else {
        *text = via_server ? L"连接失败，请重试" : L"无法连接对方，请检查地址和网络";
        end_.failure_code = kEndNoConnection;
      }
      return;
  }
}

void SessionEngine::on_connected(bool via_server) {
  reset_path_upgrades();
  clear_wrong_passwords(peer_key_);
  via_relay_ = via_server;
  if (via_server) LOG_INFO("connected via relay to %s", peer_key_.c_str());

  host_is_local_ = is_local_host(link_->peer_label());
  local_address_ = link_->local_address();
  // When the link can't name its local address, the first of this machine's IPv4 addresses is
  // used; with none the field stays empty.
  if (local_address_.empty()) {
    const std::vector<std::string> own = local_ipv4_addresses();
    if (!own.empty()) local_address_ = own.front();
  }

  {
    // The interface reads it for reverse invitations.
    std::lock_guard<std::mutex> lock(engine_mutex);
    host_fingerprint_ = link_->peer_fingerprint();
  }
  // On first contact this pins the identity. After an accepted change the verdict has already
  // dropped the old pin, so the new one is recorded here.
  const uint32_t pin = TrustStore::instance().note_host(peer_key_, host_fingerprint_, host_device_name_);
  if (pin == kPinFirstContact) {
    LOG_INFO("pinned host identity %s for %s", short_fingerprint(host_fingerprint_).c_str(), peer_key_.c_str());
  } else if (pin == kPinUnknown) {
    LOG_WARN("connect: remembered hosts can't be read (trust.json), %s's identity is not pinned this time",
             peer_key_.c_str());
  }

  // The user's consents are used up by this one connection. Left set, a later reconnect could skip
  // the check or accept another change without asking.
  accept_new_identity_ = false;
  first_identity_confirmed_ = false;
  link_->set_probe_only(false);
  link_->start_io([](LinkEvent) {});
  host_permissions_ = 127;

  // The ticket goes out ahead of the hello, and take hands it over for this send. An empty one
  // means no ticket message at all.
  const std::string ticket = end_.connect_pass.take();
  if (!ticket.empty()) link_->send(make_connect_ticket(ticket));
  uint32_t nonce = 0;
  {
    // The nonce is copied under the lock and sent after it is released, so engine_mutex is not
    // held during the send.
    std::lock_guard<std::mutex> lock(engine_mutex);
    nonce = session_nonce_;
  }
  const uint32_t caps = hello_capabilities(decoder_capabilities(), files_only_.load(), view_only_.load(), relay_only_);
  link_->send(make_hello(caps, nonce, local_device_facts().name));
}

}  // namespace kelvaron
