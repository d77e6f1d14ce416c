// The second factors after a proved password: a time-based code from the
// host's authenticator key and the Windows password of the console user.
// Each gives three tries within a time limit; every wrong answer counts as a
// wrong secret in the lockouts. Wrong Windows passwords are also bounded for
// the whole computer over time (OsPasswordBudget).
#include <algorithm>
#include <cstdlib>

#include "core/base/Base32.h"
#include "core/base/Log.h"
#include "core/base/OsLogin.h"
#include "core/base/Text.h"
#include "core/base/Totp.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

namespace {

// clear() alone resets the length and leaves the characters in the buffer, so they are overwritten
// first.
void wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

void wipe(std::wstring& text) {
  std::fill(text.begin(), text.end(), L'\0');
  text.clear();
}

}  // namespace

// Reads the variable once, on first use, and keeps the result. Digits alone are accepted, at most
// three, in the range 1 to 600: "90" gives 90000 ms, while "0", "601" and "5s" leave the default
// of 60000.
int64_t factor_wait_ms() {
  static const int64_t value = [] {
    const std::string text = get_env("KELVARON_FACTOR_WAIT_S");
    int64_t seconds = 60;
    if (!text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos) {
      const int64_t n = std::strtoll(text.c_str(), nullptr, 10);
      if (n >= 1 && n <= 600) seconds = n;
    }
    return seconds * 1000;
  }();
  return value;
}

// Returns true when this step has taken over the login, by asking or by refusing, and false when
// the factor is off and the caller may go on.
bool HostEngine::ask_two_factor() {
  if (!totp_on_.load()) return false;
  // Admission is withdrawn while the answer is out, so dispatch drops everything that needs it
  // until authorize runs.
  decision_.admitted = false;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    key = totp_key_;
  }
  const bool usable = is_valid_totp_key(key);
  // This step needs just the verdict on the key; the answer handler reads it afresh.
  wipe(key);
  if (!usable) {
    LOG_WARN("two-factor key unreadable, refusing a password login");
    // A key that cannot be used ends the login instead of skipping the factor.
    refuse(kEndTwoFactorUnavailable);
    status_text.notify(L"双因素验证密钥读取失败，已拒绝连接，请重新绑定或关闭");
    return true;
  }
  if ((session_flags_.load() & kHelloCanTwoFactor) == 0) {
    LOG_WARN("controller cannot answer a two-factor request, refusing");
    refuse(kEndTwoFactorUnsupported);
    status_text.notify(L"对方版本过低，不支持双因素验证，已拒绝");
    return true;
  }
  awaiting_code_ = true;
  code_tries_ = kFactorTries;
  // One deadline covers all the tries: factor_wrong asks again without moving it.
  factor_deadline_ = clock() + factor_wait_ms();
  LOG_INFO("password accepted, asking the controller for a two-factor code");
  link_->send(make_control(ControlKind::AskTwoFactor, static_cast<uint32_t>(kFactorTries)));
  return true;
}

void HostEngine::on_two_factor_answer(uint32_t value) {
  if (!awaiting_code_) return;
  std::vector<uint8_t> key;
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    // A key that no longer decodes is left empty, fails the length test below and ends as a wrong
    // code.
    if (!base32_decode(totp_key_, &key)) key.clear();
  }
  bool accepted = false;
  if (key.size() >= kMinTotpKeyBytes) {
    const uint64_t step = totp_step(wall());
    // The neighbouring steps allow for clocks that differ a little.
    for (uint64_t counter : {step - 1, step, step + 1}) {
      // At step 0, step - 1 would wrap to the largest number, so it is skipped. Steps up to the
      // last accepted one are skipped as well, which makes each code good for one login: after a
      // code for step 100, steps 99 and 100 no longer match, but 101 does.
      if ((counter == step - 1 && step == 0) || counter <= last_totp_step_) continue;
      uint32_t code = 0;
      // An HMAC that cannot be computed matches nothing: a wrong code.
      if (totp_code(key, counter, &code) && code == value) {
        last_totp_step_ = counter;
        accepted = true;
        break;
      }
    }
  }
  std::fill(key.begin(), key.end(), 0);
  if (!accepted) {
    factor_wrong(&code_tries_, ControlKind::AskTwoFactor, kEndTwoFactorWrong, L"双因素验证码多次错误，已断开");
    return;
  }
  awaiting_code_ = false;
  admitted_as_ += "+totp";
  LOG_INFO("two-factor code accepted");
  // The Windows password comes after the code. If it is switched off, this was the last factor and
  // the session is authorised here.
  if (!ask_os_password()) authorize(false);
}

// Same contract as ask_two_factor: true means the login was taken over, whether by an ask or a
// refusal.
bool HostEngine::ask_os_password() {
  if (!os_login_on_.load()) return false;
  decision_.admitted = false;
  if (session_flags_.load() & kHelloCanOsPassword) {
    // os_password_spent has already refused the controller when it returns true.
    if (os_password_spent()) return true;
    if (!system_.console_user().empty()) {
      awaiting_os_ = true;
      os_tries_ = kFactorTries;
      // A fresh time limit, separate from the one the two-factor code had.
      factor_deadline_ = clock() + factor_wait_ms();
      LOG_INFO("asking the controller for this computer's Windows password");
      link_->send(make_control(ControlKind::AskOsPassword, static_cast<uint32_t>(kFactorTries)));
    } else {
      LOG_WARN("no Windows account to check a password against, refusing");
      refuse(kEndOsPasswordUnavailable);
    }
  } else {
    LOG_WARN("controller cannot send a Windows password, refusing");
    refuse(kEndOsPasswordUnsupported);
    status_text.notify(L"对方版本过低，不支持 Windows 密码验证，已拒绝");
  }
  return true;
}

void HostEngine::on_os_password(const Packet& packet) {
  if (!awaiting_os_) return;
  std::string utf8(packet.payload.begin(), packet.payload.end());
  // One terminating zero is tolerated; left in, it would become part of the password.
  if (!utf8.empty() && utf8.back() == '\0') utf8.pop_back();
  std::wstring password = utf8_to_wide(utf8);
  if (os_password_spent()) {
    // Another session used up what this computer checks meanwhile: the
    // answer is not shown to Windows.
    wipe(password);
    wipe(utf8);
    awaiting_os_ = false;
    return;
  }
  // The answer is charged before Windows sees it: answers checked at the
  // same time, here or in another hosting process, cannot all pass the
  // last one the budget has.
  int64_t stamp = 0;
  if (!system_.os_password_budget->charge(wall(), &stamp)) {
    wipe(password);
    wipe(utf8);
    awaiting_os_ = false;
    os_password_spent();
    return;
  }
  const uint32_t result = system_.check_password(password);
  wipe(password);
  wipe(utf8);
  // The charge stays for a rejected password alone. An accepted one, or a check that could not be
  // made, gives it back by its stamp.
  if (result != kPasswordRejected) system_.os_password_budget->refund(stamp);
  if (result == kPasswordAccepted) {
    awaiting_os_ = false;
    admitted_as_ += "+os";
    LOG_INFO("Windows password accepted");
    authorize(false);
    return;
  }
  // The fault lies with this computer, not with the answer, so no try is used and no failure is
  // counted.
  if (result == kPasswordRestricted || result == kPasswordNoConsoleUser) {
    awaiting_os_ = false;
    LOG_WARN("this computer cannot check a Windows password this way, refusing");
    refuse(kEndOsPasswordUnavailable);
    status_text.notify(L"本机无法验证 Windows 密码，已拒绝连接，请关闭 Windows 密码验证");
    return;
  }
  // More than one try left means factor_wrong would ask again, although the budget allows no
  // further check. The failure is counted here and the session refused instead. On the last try
  // factor_wrong refuses anyway.
  if (os_tries_ > 1 && system_.os_password_budget->wait_ms(wall()) > 0) {
    // That was the last answer this computer checks for now: no further ask.
    count_failure(route_, peer_fp_, true);
    awaiting_os_ = false;
    os_password_spent();
    return;
  }
  factor_wrong(&os_tries_, ControlKind::AskOsPassword, kEndOsPasswordWrong, L"Windows 密码多次错误，已断开");
}

// Test and refusal in one: when it returns true the controller has been refused and the user told,
// and callers just stop waiting.
bool HostEngine::os_password_spent() {
  const int64_t wait = system_.os_password_budget->wait_ms(wall());
  if (wait <= 0) return false;
  // The wait is rounded up to whole seconds: 1500 ms is logged as 2.
  LOG_WARN("Windows password: %d wrong answers on this computer within the hour, none is checked for %lld s, refusing",
           kOsPasswordWrongMax, static_cast<long long>((wait + 999) / 1000));
  refuse(kEndOsPasswordWrong);
  status_text.notify(L"Windows 密码错误次数过多，暂停验证，已断开");
  return true;
}

void HostEngine::factor_wrong(int* tries, ControlKind kind, uint32_t reason, const std::wstring& text) {
  // Counted before the log line, so the lockout shown there includes this failure.
  count_failure(route_, peer_fp_, true);
  --*tries;
  LOG_WARN("wrong %s, %d tries left (lockout %u ms)",
           kind == ControlKind::AskTwoFactor ? "two-factor code" : "Windows password", *tries,
           address_throttle_.wait_left(failure_key(route_, peer_fp_), clock()));
  if (*tries <= 0) {
    awaiting_code_ = false;
    awaiting_os_ = false;
    refuse(reason);
    status_text.notify(text);
    return;
  }
  // The tries left travel with the retry bit, which the first ask does not carry. After one wrong
  // answer out of three, the value is 2 with that bit set.
  link_->send(make_control(kind, static_cast<uint32_t>(*tries) | kFactorRetryBit));
}

void HostEngine::factor_timeout_step(int64_t now) {
  if (!(awaiting_code_ || awaiting_os_) || now < factor_deadline_) return;
  // Kept before both flags are cleared, as it picks the log text and the end reason.
  const bool code = awaiting_code_;
  awaiting_code_ = false;
  awaiting_os_ = false;
  LOG_WARN("no %s in time, dropping", code ? "two-factor code" : "Windows password");
  end_session(false, code ? kEndTwoFactorTimeout : kEndOsPasswordTimeout);
}

}  // namespace kelvaron
