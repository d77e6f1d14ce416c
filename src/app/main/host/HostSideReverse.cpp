// Reverse connections: the user controlling another computer asks it to
// control this one instead. On the inviting side the window makes a one-time
// code, arms its own host with it and sends the invitation over the running
// session; on the invited side it asks the person there, answers and
// connects back with the code; once the invited computer has come in, the
// inviting side ends its own session to it.
#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <string>

#include "app/host/HostPanel.h"
#include "app/main/host/HostSide.h"
#include "app/session/RemoteView.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "core/base/Base32.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/host/HostEngine.h"
#include "engine/session/SessionEngine.h"
#include "host/input/Typing.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

namespace {

// Runs both ends of a reverse connection, each with its own state. The inviting end sets
// reverseFingerprint_ and reverseEngine_ in sendReverseInvite once the invitation is out, and
// admission, expiry or withdrawal clears them. The invited end holds pendingInvite_ and its
// fingerprint from onReverseInvite until answerReverse takes them or the session ends. The
// one-time code works as a password, so the methods wipe their own copies of it when done.
constexpr size_t kReverseCodeBytes = 16;
// Base32 carries 5 bits per character, so 16 bytes, or 128 bits, need 25.6 characters, rounded up
// to 26 without padding.
constexpr size_t kReverseCodeChars = 26;
constexpr int32_t kReverseQuestionSeconds = 60;
// In milliseconds, unlike the question's limit above, which is in seconds: 15 seconds against 60.
constexpr uint32_t kReverseSentNoteMs = 15000;
constexpr uint32_t kAnswerAccepted = 1;
constexpr uint32_t kAnswerDeclined = 2;
constexpr uint32_t kAnswerNotNow = 3;

// 16 bytes of the system's generator in base32; empty when it fails.
std::string make_reverse_code() {
  uint8_t bytes[kReverseCodeBytes] = {};
  std::string code;
  if (BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    code = base32_encode(bytes, sizeof bytes);
  } else {
    LOG_WARN("reverse: the system's random generator failed");
  }
  // Unlike a plain memset, SecureZeroMemory is not optimised away, so the raw bytes do not linger
  // on the stack.
  SecureZeroMemory(bytes, sizeof bytes);
  // Anything but a full-length code becomes empty, so callers have a single failure to test for.
  if (code.size() != kReverseCodeChars) wipe(&code);
  return code;
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
// Checks the length only: 26 characters pass unchanged, anything else gives an empty string, which
// leaves the random code in use.
std::string reverse_secret_from(const std::string& value) {
  return value.size() == kReverseCodeChars ? value : std::string();
}

namespace {

// KELVARON_REVERSE_SECRET, read once: a fixed code for scripted tests.
const std::string& fixed_reverse_code() {
  static const std::string value = reverse_secret_from(get_env("KELVARON_REVERSE_SECRET"));
  return value;
}

}  // namespace
#endif

// Uses hostEngine_ and hostPanel_ without testing them, so both must exist before this is called.
void HostSide::setupReverse() {
  assert_ui_thread();
  HostEngine& host = *hostEngine_;
  auto keep = [this](Connection c) { connections_.push_back(std::move(c)); };
  // The handler owns its copy of the invitation. onReverseInvite stores another if it needs one,
  // so this one can be wiped as soon as it returns.
  keep(host.reverse_invited.connect([this](ReverseInvite invite, std::wstring name, std::string fingerprint) {
    onReverseInvite(invite, name, fingerprint);
    wipe(&invite.code);
  }));
  keep(host.reverse_admitted.connect([this](std::string fingerprint) { onReverseAdmitted(fingerprint); }));
  keep(host.reverse_code_changed.connect([this] { onReverseExpired(); }));
  // An invitation belongs to the session that brought it. When the host stops serving, the stored
  // code is wiped, and a late "accept" then finds it empty in answerReverse.
  keep(host.state_changed.connect([this](int state) {
    if (state != kHostServing) clearReverseInvite();
  }));
  hostPanel_->onReverseAnswer = [this](bool accept, bool fromController) { answerReverse(accept, fromController); };
}

// Only a host that is listening can invite: one that is off could not be reached, and one in any
// other state is reported as already controlled. Every failure ends in a note on the pane with no
// code left armed.
void HostSide::sendReverseInvite(SessionPane* pane) {
  assert_ui_thread();
  if (!pane || !hostEngine_) return;
  const int state = hostEngine_->state();
  if (state == kHostOff) {
    pane->showNote(0, utf8_to_wide("本机未开启远程控制，无法反向控制"), kNoteWarning, 0, L"");
    return;
  }
  if (state != kHostListening) {
    pane->showNote(0, utf8_to_wide("本机正在被控制，无法反向控制"), kNoteWarning, 0, L"");
    return;
  }
  std::string code = make_reverse_code();
#if defined(KELVARON_TEST_BUILD)
  if (!fixed_reverse_code().empty()) {
    wipe(&code);
    code = fixed_reverse_code();
    LOG_WARN("reverse: using the fixed one-time code from KELVARON_REVERSE_SECRET (test hook)");
  }
#endif
  SessionEngine* engine = pane->engine;
  // The code is armed together with the fingerprint of the computer being controlled, so without a
  // known fingerprint no invitation is sent.
  const std::string fingerprint = engine->pinned_host_fingerprint();
  if (code.empty() || fingerprint.empty()) {
    wipe(&code);
    pane->showNote(0, utf8_to_wide("反向控制失败：无法验证对方身份"), kNoteWarning, 0, L"");
    return;
  }
  std::string deviceCode;
  // The device code is optional: if it does not normalise to exactly 9 characters it is sent
  // empty, and the address may still serve.
  if (!normalize_device_code(wide_to_utf8(ownCode_), &deviceCode) || deviceCode.size() != 9) deviceCode.clear();
  std::string address;
  // Over a relay no local address is offered. Otherwise the address this session uses locally is
  // paired with the host's listening port.
  if (!engine->via_relay()) {
    const std::string local = engine->local_address();
    const uint16_t port = hostEngine_->listening_port();
    if (!local.empty() && port != 0) {
      // An address containing a colon is IPv6 and goes in brackets, so that its own colons are not
      // confused with the one before the port.
      address = (local.find(':') != std::string::npos ? "[" + local + "]" : local) + ":" + std::to_string(port);
    }
  }
  // The host is armed before the invitation leaves, because the other side may connect back at
  // once. If sending fails, the code is withdrawn again.
  hostEngine_->arm_reverse_code(code, fingerprint);
  const bool sent = engine->send_reverse_invite(code, deviceCode, address);
  wipe(&code);
  if (!sent) {
    hostEngine_->withdraw_reverse_code();
    pane->showNote(0, utf8_to_wide("对方不支持反向控制"), kNoteWarning, 0, L"");
    return;
  }
  reverseFingerprint_ = fingerprint;
  reverseEngine_ = engine;
  pane->showNote(0, utf8_to_wide("已发送反向控制请求…"), kNoteInfo, kReverseSentNoteMs, L"");
}

// Looks the pane up by its engine each time instead of storing a pane pointer, so callers must
// handle null.
SessionPane* HostSide::reversePane() const {
  assert_ui_thread();
  return reverseEngine_ ? frame_.findPane(reverseEngine_) : nullptr;
}

// Either stores the invitation and asks the person here, or answers "not now" straight away. Only
// a missing sign-in is explained with a toast; the other obstacles, such as a question already
// open or no room for a session, are just logged.
void HostSide::onReverseInvite(const ReverseInvite& invite, const std::wstring& peerName,
                                 const std::string& fingerprint) {
  assert_ui_thread();
  if (!serviceMode() && !frame_.isLocked() && !frame_.hasSignIn()) {
    LOG_INFO("reverse: cannot take the invitation, not signed in");
    hostEngine_->answer_reverse(kAnswerNotNow);
    frame_.toast(theme::Warning, utf8_to_wide("对方请求反向控制，未登录无法接受"), false);
    return;
  }
  const bool asking = hostPanel_ && hostPanel_->reverseAsking;
  const bool full = !frame_.canOpenSession();
  if (asking || serviceMode() || frame_.isLocked() || full || !hostPanel_ || !hostPanel_->built() || !hostPanel_->hwnd) {
    LOG_INFO("reverse: cannot take the invitation right now (asking=%d locked=%d full=%d)", asking ? 1 : 0,
             frame_.isLocked() ? 1 : 0, full ? 1 : 0);
    hostEngine_->answer_reverse(kAnswerNotNow);
    return;
  }
  // Wipes any earlier code before the new invitation takes its place.
  clearReverseInvite();
  pendingInvite_ = invite;
  pendingInviteFingerprint_ = fingerprint;
  hostPanel_->askReverse(peerName.empty() ? utf8_to_wide("对方") : peerName, kReverseQuestionSeconds);
  hostPanel_->present();
}

void HostSide::clearReverseInvite() {
  assert_ui_thread();
  wipe(&pendingInvite_.code);
  pendingInvite_ = ReverseInvite{};
  pendingInviteFingerprint_.clear();
}

// Accepting must come from the person at this computer, while declining may come from the
// controller too. A refused accept returns before anything is cleared, so the question stays open.
void HostSide::answerReverse(bool accept, bool fromController) {
  assert_ui_thread();
  if (accept && fromController) {
    LOG_WARN("host panel: refused to accept the reverse invitation: the click came from the controller");
    if (hostPanel_) hostPanel_->setNote(utf8_to_wide("接受反向控制需由本机用户操作"));
    return;
  }
  if (hostPanel_) hostPanel_->clearReverseRequest();
  // Takes a local copy and clears the stored invitation before answering, so a second answer finds
  // no code and cannot connect twice.
  ReverseInvite invite = pendingInvite_;
  const std::string fingerprint = pendingInviteFingerprint_;
  clearReverseInvite();
  if (accept && invite.code.empty()) {
    // The invitation was withdrawn meanwhile (its session ended): there is
    // nobody to answer and nothing to connect back to.
    LOG_INFO("reverse: the invitation was withdrawn before the answer, nothing to accept");
    return;
  }
  if (!accept) {
    hostEngine_->answer_reverse(kAnswerDeclined);
  } else if (!frame_.isLocked() && frame_.canOpenSession() && frame_.hasSignIn()) {
    hostEngine_->answer_reverse(kAnswerAccepted);
    connectBack(invite, fingerprint);
  } else {
    hostEngine_->answer_reverse(kAnswerNotNow);
  }
  wipe(&invite.code);
}

void HostSide::connectBack(const ReverseInvite& invite, const std::string& fingerprint) {
  assert_ui_thread();
  SessionEngine* engine = frame_.claimSessionEngine();
  if (!engine) return;
  // With a device code, that is the target and the address is only a hint. Without one, the
  // address itself is the target and the hint's address stays empty.
  const bool byCode = !invite.device_code.empty();
  // The hint must be set before startConnect, so the engine knows the expected fingerprint when it
  // begins.
  engine->set_invite_hint(fingerprint, byCode ? invite.address : std::string());
  const std::string target = byCode ? invite.device_code : invite.address;
  LOG_INFO("reverse: connecting back (%s%s)", byCode ? "by device code" : "by address",
           byCode && !invite.address.empty() ? ", its address first" : "");
  std::wstring password = utf8_to_wide(invite.code);
  frame_.startConnect(utf8_to_wide(target), password, false, true, true, kConnectControl, engine);
  wipe(&password);
  // If the frame does not take this as a reverse connection, the hint is emptied again so the
  // fingerprint does not stay on the engine.
  if (!frame_.markReverseConnect(engine)) engine->set_invite_hint(std::string(), std::string());
}

void HostSide::onReverseAdmitted(const std::string& fingerprint) {
  assert_ui_thread();
  // The pane is looked up before the fields are cleared, because reversePane reads reverseEngine_.
  // An empty or different fingerprint gives null: no session is ended, but the invitation is still
  // forgotten and the toast still shown.
  SessionPane* pane = !fingerprint.empty() && fingerprint == reverseFingerprint_ ? reversePane() : nullptr;
  reverseFingerprint_.clear();
  reverseEngine_ = nullptr;
  LOG_INFO("reverse: the other side is controlling this device now%s", pane ? ", ending our session to it" : "");
  if (pane) {
    // Our session to it ends without a closed page or an end note.
    frame_.endQuietly(pane->engine);
    pane->endedByUser = true;
    if (pane->view) pane->view->setRelativeMouse(false);
    pane->engine->stop();
    if ((pane->updateStage() || pane->stage == kStageNone) && pane->onStageChanged) pane->onStageChanged();
  }
  frame_.toast(theme::Info, utf8_to_wide("对方已在控制本机"), false);
}

// Acts only for the engine that carried the invitation; null or any other session's engine leaves
// a pending one untouched. The armed code is withdrawn, so it can no longer be used to come in.
void HostSide::withdrawReverseInvite(SessionEngine* engine, bool sessionEnded) {
  assert_ui_thread();
  if (!engine || engine != reverseEngine_) return;
  if (sessionEnded) LOG_INFO("reverse: our session to the invited device ended first, the one-time code is gone");
  if (hostEngine_) hostEngine_->withdraw_reverse_code();
  reverseFingerprint_.clear();
  reverseEngine_ = nullptr;
}

// The note goes out before the fields are cleared, since the pane is found through reverseEngine_.
// With no invitation outstanding nothing is shown.
void HostSide::onReverseExpired() {
  assert_ui_thread();
  if (SessionPane* pane = reversePane()) pane->showNote(0, utf8_to_wide("反向控制失败"), kNoteWarning, 0, L"");
  reverseFingerprint_.clear();
  reverseEngine_ = nullptr;
}

}  // namespace kelvaron
