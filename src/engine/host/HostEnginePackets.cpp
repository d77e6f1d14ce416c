// The controller's Hello, which opens admission, and the question put to the
// person at the host.
#include "core/api/ApiBase.h"
#include "core/base/ByteOrder.h"
#include "core/base/Log.h"
#include "core/base/SanitizeText.h"
#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "core/store/TrustStore.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

// The checks run in a fixed order: version, ticket, mode, block list, then password or resume.
// While the ticket is still being checked the method returns before touching decision_, so a later
// call starts again from the top.
void HostEngine::on_hello(const Packet& hello) {
  if (hello.a < 3) {
    LOG_WARN("peer hello version %u too old, dropping", hello.a);
    refuse(kEndVersionTooOld);
    status_text.notify(L"对方版本过低，已断开");
    return;
  }
  // A further Hello during an open question or after admission stops here, so it cannot replace
  // the flags or mode already stored.
  if (decision_.pending || decision_.admitted || awaiting_code_ || awaiting_os_) return;
  std::string own_code;
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    own_code = device_code_;
  }
  const Settings settings = load_settings();
  const std::string api = api_endpoint(settings.relay_server);
  const std::string fp = link_->peer_fingerprint();

  uint32_t reason = 0;
  const int ticket = ticket_.check(hello, fp, own_code, api, &reason);
  if (ticket == kTicketChecking) return;
  if (ticket == kTicketRefused) {
    if (reason == kEndTicketUnchecked) {
      status_text.notify(L"本机无法连接服务器，已拒绝连接请求");
    } else {
      // Passing false makes count_failure return before note_bad_code_window, so a refused ticket
      // does not set off a renewal of the temporary code. A ticket that merely could not be
      // checked is not counted at all.
      count_failure(route_, fp, false);
    }
    refuse(reason);
    return;
  }
  if (ticket_.session_id() > 0 && report_.id <= 0) {
    report_ = ReportedSession{};
    report_.id = ticket_.session_id();
    report_.next_poll = 0;
    report_api_ = api;
    report_.path = report_path();
    // The reporter logs "session report: server session N started".
    SessionReporter::instance().started(report_.id, api, own_code, report_.path);
  }

  // The mode asked for, within what the ticket was asked for when the
  // server tells (an old server does not).
  const uint32_t flags = hello.sub != 0 ? hello.sub : 1u;
  const AdmittedMode asked = mode_of_hello(flags);
  // This starting value is never compared: the test below reads ticket_mode only when
  // mode_of_ticket returned true.
  AdmittedMode ticket_mode = AdmittedMode::Control;
  if (mode_of_ticket(ticket_.mode(), &ticket_mode) && !mode_within(asked, ticket_mode)) {
    LOG_WARN("refusing controller %s: it asks for %s, its connect ticket was asked for %s",
             short_fingerprint(fp).c_str(), mode_name(asked), mode_name(ticket_mode));
    refuse(kEndBadTicket);
    return;
  }
  // Stored before any question or admission, because ask_person reads the flags and the name, and
  // set_session_permissions masks the permission word with the admitted mode.
  session_flags_ = flags;
  admitted_mode_ = static_cast<int>(asked);
  peer_name_ = sanitize_text(std::string(hello.payload.begin(), hello.payload.end()), kMaxPeerName);
  if (!record_.open) {
    record_.open = true;
    record_.started = wall();
  }

  TrustStore& trust = TrustStore::instance();
  const bool readable = trust.is_readable();
  if (!readable) {
    LOG_WARN("trust.json unreadable: controller %s needs a local click even with the right code",
             short_fingerprint(fp).c_str());
  } else if (!fp.empty() && trust.is_blocked(fp)) {
    LOG_WARN("refusing controller %s: on the block list", short_fingerprint(fp).c_str());
    refuse(kEndRefused);
    return;
  }

  // With an unreadable trust list the block list was not consulted, so a correct code is no longer
  // enough: by_code turns false.
  const bool forced = confirm_all_.load() || !readable;
  // Proved: the handshake bound the session to one of the passwords.
  const bool proved = link_->password_bound() && link_->password_index() >= 0;
  const int32_t slot = link_->password_index();
  const bool by_code = proved && !forced;
  const bool reverse = proved && slot == 2;
  if (reverse && !take_reverse_code(fp)) {
    LOG_WARN("reverse: the one-time code came from another device or too late, dropping");
    refuse(kEndRefused);
    return;
  }
  bool temp_primary = true;
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    temp_primary = temp_primary_;
  }

  const int64_t now = clock();
  bool resumed = false;
  // A resume needs a nonzero id equal to the cached one, the same non-empty fingerprint, an
  // unexpired deadline and a mode within the cached one. An id of 0 or an empty fingerprint
  // therefore never resumes.
  if (!decision_.hello_seen) {
    decision_.hello_seen = true;
    decision_.resume_id = hello.b;
    decision_.fingerprint = fp;
    resume_id_ = hello.b;
    resume_fp_ = fp;
    // A controller comes back unasked only for what it had: one admitted to
    // watch that returns asking for control is asked about.
    resumed = hello.b != 0 && cached_peer_id_ != 0 && cached_peer_id_ == hello.b && !fp.empty() &&
              fp == cached_peer_fp_ && now < cached_peer_deadline_ && mode_within(asked, cached_peer_mode_);
    if (!resumed && !by_code && !reverse) {
      // This comes before ask_person, which works out the waiting time from decision_. The
      // fingerprint serves as the request's id: set_session_permissions uses the granted bits only
      // if their id equals it.
      decision_.ask(fp, now + kAccessQuestionMs);
      ask_person(now);
      return;
    }
    // Set before the two-factor and Windows password steps, so admitted alone does not mean that
    // authorize has run.
    decision_.admitted = true;
    decision_.pending = false;
  } else if (!decision_.admitted) {
    ask_person(now);
    return;
  }

  // Slot 0 gives "temp_code" while temp_primary is true and "fixed_code" otherwise; slot 1 is
  // "fixed_code" either way.
  if (resumed) admitted_as_ = "resumed";
  else if (reverse) admitted_as_ = "reverse";
  else if (slot == 1 || !temp_primary) admitted_as_ = "fixed_code";
  else admitted_as_ = "temp_code";
  // by_code can also be true for a reverse code, hence the separate test. A true result from
  // either step leaves before authorize.
  if (!resumed && by_code && !reverse) {
    if (ask_two_factor()) return;
    if (ask_os_password()) return;
  }
  authorize(resumed);
  if (reverse) reverse_admitted.notify(fp);
}

// Only publishes the question and does not wait; the reply arrives through answer_auth on the UI
// thread.
void HostEngine::ask_person(int64_t now) {
  set_state(kHostAsking);
  const std::string fp = link_->peer_fingerprint();
  const std::string address = link_->peer_label();
  AuthRequest request;
  request.name = utf8_to_wide(peer_name_);
  request.title = request.name.empty() ? std::wstring(L"未知设备") : request.name;
  if (!address.empty()) request.title += format_text(L"（%1）", {utf8_to_wide(address)});
  request.via_relay = address == "relay";
  if (!request.via_relay) request.address = utf8_to_wide(address);
  // A deadline of 70000 at time 40000 gives 30000 ms. A deadline already reached gives 0, so the
  // unsigned cast cannot wrap.
  request.wait_ms = decision_.pending && decision_.deadline > now ? static_cast<uint32_t>(decision_.deadline - now) : 0;
  request.short_fp = utf8_to_wide(short_fingerprint(fp));
  request.fingerprint = utf8_to_wide(fp);
  request.mode_bits = session_flags_.load() & kHelloModeBits;
  request.permissions = default_perms_.load();
  auth_requested.notify(request);
}

}  // namespace kelvaron
