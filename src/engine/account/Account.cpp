/*
 * Each operation takes one path: the public method packs copies of its inputs into a closure, run
 * admits it if the single busy_ slot is free, launch starts a worker, and the worker posts the
 * reply to finish, which updates the session and notifies listeners. At its end finish tries the
 * device bind, which uses the same slot but gives way to user operations. start comes first,
 * because it sets the API base that launch copies.
 */
#include "engine/account/Account.h"

#include <mutex>

#include "core/api/AccountProfile.h"
#include "core/api/AccountText.h"
#include "core/api/ApiBase.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/net/DeviceCodeClient.h"

namespace kelvaron {

// Pairs with the extern template in the header, so this is the one place that instantiates the
// signal.
template class Signal<int, AccountReply>;

// One started request: its cancel handle, and whether the Account still
// takes its answer.
struct Account::Job {
  HttpCancel cancel;
  // The worker holds this from its look at dropped until its reply is posted. Once stop has taken
  // and released it, the worker has either finished with the Account or will not touch it.
  std::mutex mutex;
  bool dropped = false;  // under mutex; once set the worker touches the Account no more
};

const char* Account::opName(int op) {
  // Indexed by Op value, so the order must match the enum: 4 is "check", 7 is "list-sign-ins".
  static const char* const kNames[] = {"send-code",      "register",        "sign-in",         "reset-password",
                                       "check",          "set-nickname",    "change-password", "list-sign-ins",
                                       "sign-out-others", "sign-out-one",   "delete-account",  "add-this-device",
                                       "list-devices",   "remove-device"};
  return op >= 0 && op < static_cast<int>(std::size(kNames)) ? kNames[op] : "?";
}

Account::~Account() { stop(); }

void Account::start(const std::string& api_base) {
  api_base_ = trim_api_base(api_base);
  // A saved sign-in counts at once, before the server has answered; finish ends it if the check
  // comes back as unauthorized.
  session_ = load_account_session();
  if (session_.token.empty()) return;
  LOG_INFO("account: signed in as %s (saved), checking with the server", mask_account_email(session_.email).c_str());
  // Copied here because the worker must not read session_, which belongs to the UI thread. The
  // other operations that send a token do the same.
  const std::string token = session_.token;
  run(kCheck, [token](const std::string& base, HttpCancel* cancel) { return fetch_me(base, token, cancel); });
}

// Sends no token, and its success changes neither the session nor the known server mode.
bool Account::sendCode(const std::string& email, AccountCodePurpose purpose) {
  const std::string body = code_request_body(email, purpose);
  return run(kSendCode, [body](const std::string& base, HttpCancel* cancel) {
    return account_post(base, "/api/v1/auth/code", body, std::string(), cancel);
  });
}

bool Account::signUp(const std::string& email, const std::string& code, const std::string& password) {
  const std::string body = credentials_body(email, code, password);
  return run(kRegister, [body](const std::string& base, HttpCancel* cancel) {
    return account_post_with_device(base, "/api/v1/auth/register", body, cancel);
  });
}

bool Account::signIn(const std::string& email, const std::string& password) {
  const std::string body = login_body(email, password);
  return run(kSignIn, [body](const std::string& base, HttpCancel* cancel) {
    return account_post_with_device(base, "/api/v1/auth/login", body, cancel);
  });
}

// A successful reset also signs in: finish stores the token of its reply just as for a sign-in.
bool Account::resetPassword(const std::string& email, const std::string& code, const std::string& new_password) {
  const std::string body = credentials_body(email, code, new_password);
  return run(kResetPassword, [body](const std::string& base, HttpCancel* cancel) {
    return account_post_with_device(base, "/api/v1/auth/reset", body, cancel);
  });
}

bool Account::setNickname(const std::string& nickname) {
  const std::string token = session_.token;
  return run(kSetNickname, [token, nickname](const std::string& base, HttpCancel* cancel) {
    return set_nickname_request(base, token, nickname, cancel);
  });
}

bool Account::changePassword(const std::string& old_password, const std::string& new_password) {
  const std::string token = session_.token;
  return run(kChangePassword, [token, old_password, new_password](const std::string& base, HttpCancel* cancel) {
    return change_password_request(base, token, old_password, new_password, cancel);
  });
}

bool Account::listLogins() {
  const std::string token = session_.token;
  return run(kListLogins,
             [token](const std::string& base, HttpCancel* cancel) { return list_logins_request(base, token, cancel); });
}

bool Account::signOutOthers() {
  const std::string token = session_.token;
  return run(kSignOutOthers, [token](const std::string& base, HttpCancel* cancel) {
    return sign_out_others_request(base, token, cancel);
  });
}

bool Account::signOutLogin(int64_t id) {
  const std::string token = session_.token;
  return run(kSignOutOne, [token, id](const std::string& base, HttpCancel* cancel) {
    return sign_out_one_request(base, token, id, cancel);
  });
}

// The local session stays until finish sees the server's success, so a failed request does not by
// itself sign the user out.
bool Account::deleteAccount(const std::string& password) {
  const std::string token = session_.token;
  return run(kDeleteAccount, [token, password](const std::string& base, HttpCancel* cancel) {
    return delete_account_request(base, token, password, cancel);
  });
}

bool Account::listDevices() {
  const std::string token = session_.token;
  return run(kListDevices, [token](const std::string& base, HttpCancel* cancel) {
    return list_devices_request(base, token, cancel);
  });
}

bool Account::run(int op, Request request) {
  // Operations 0 to 4 still go to a legacy server. Later ones are answered here without network,
  // through poster_ like a real reply, so finish does not run inside the caller's own call.
  if (server_mode_ == kServerLegacy && op >= kSetNickname) {
    AccountReply reply;
    reply.error = kAccountUnsupported;
    poster_.post([this, op, reply] { finish(op, reply); });
    return true;
  }
  if (background_ != kNothing) {
    // A user operation pre-empts the bind; a bind cut short stays pending.
    const bool was_busy = busy_.load();
    stop();
    // busy_ is already false when the bind's answer has come and only finish is still due; then
    // nothing was cut short and no repeat is needed.
    if (background_ == kBind && was_busy) bind_pending_ = true;
    background_ = kNothing;
  }
  // Tests and takes the slot in one step. A refused request is not queued; the caller has to try
  // again.
  if (busy_.exchange(true)) return false;
  launch(op, std::move(request));
  return true;
}

void Account::launch(int op, Request request, const std::string& bind_code) {
  // A worker that was not dropped has cleared busy_ and is ending.
  if (worker_.joinable()) worker_.join();
  // A new Job per request, so the dropped mark of an old one cannot affect its successor. The
  // caller has already set busy_.
  job_ = std::make_shared<Job>();
  worker_ = std::thread([this, op, request = std::move(request), job = job_, base = api_base_, bind_code] {
    // Runs without the lock, so stop never waits for the network. The worker's own share of the
    // job keeps the cancel handle alive after job_ is reset.
    AccountReply reply = request(base, &job->cancel);
    std::lock_guard<std::mutex> lock(job->mutex);
    if (job->dropped) return;  // the answer of a stopped request; the Account may be gone
    if (op == kAddThisDevice && reply.error == kAccountOk) {
      LOG_INFO("account: this device (%s) is now listed under the account", bind_code.c_str());
    }
    // Must be cleared before finish runs, or bindWhenIdle at its end would find the slot taken.
    busy_.store(false);
    poster_.post([this, op, reply = std::move(reply)] { finish(op, reply); });
  });
}

void Account::endSession() {
  session_ = AccountSession();
  clear_account_session();
  changed.notify();
}

void Account::finish(int op, AccountReply reply) {
  if (op == kAddThisDevice) background_ = kNothing;
  const bool signs_in = op == kRegister || op == kSignIn || op == kResetPassword;
  // Without this an accepted sign-in with no token would be stored as a session that counts as
  // signed out.
  if (signs_in && reply.error == kAccountOk && reply.token.empty()) reply.error = kAccountServer;

  int mode = server_mode_;
  if (reply.error == kAccountUnsupported) {
    mode = kServerLegacy;
  } else if (reply.error == kAccountOk && op != kSendCode) {
    // Replies to operations 1 to 4 show the server mode by has_nickname, while success of any
    // later operation proves the profile API. A sign-in without a nickname field set gives legacy;
    // a device list that succeeds gives profile.
    mode = op <= kCheck ? (reply.has_nickname ? kServerProfile : kServerLegacy) : kServerProfile;
  }
  if (mode != server_mode_) {
    if (mode == kServerLegacy) {
      LOG_INFO("account: the server is an older version without the profile and device api; not using it");
    }
    server_mode_ = mode;
  }

  if (signs_in && reply.error == kAccountOk) {
    session_.email = reply.email;
    session_.nickname = reply.nickname;
    session_.token = reply.token;
    session_.admin = reply.admin;
    save_account_session(session_);
    LOG_INFO("account: %s ok, signed in as %s", opName(op), mask_account_email(session_.email).c_str());
    bind_pending_ = true;
    changed.notify();
  } else if (op >= kCheck && reply.error == kAccountUnauthorized && !session_.token.empty()) {
    // Only operations from kCheck up come here, as they rely on the saved token. The same error on
    // a sign-in is just a failed attempt and is logged further down.
    LOG_INFO("account: the saved sign-in is no longer valid, signed out");
    endSession();
  } else if (reply.error != kAccountOk && reply.error != kAccountUnsupported) {
    LOG_INFO("account: %s failed (%s)", opName(op), account_error_word(reply.error));
  } else if (op == kDeleteAccount && reply.error == kAccountOk) {
    LOG_INFO("account: account %s deleted, signed out", mask_account_email(session_.email).c_str());
    endSession();
  } else if ((op == kCheck || op == kSetNickname) && reply.error == kAccountOk) {
    // A confirmed session asks for the bind again, so each start renews the listing.
    if (op == kCheck) bind_pending_ = true;
    // The reply may already be posted when the user signs out; the token test keeps it from
    // writing a nickname into the emptied session.
    if (!session_.token.empty() && reply.nickname != session_.nickname) {
      session_.nickname = reply.nickname;
      save_account_session(session_);
      changed.notify();
    }
  }
  // Listeners run after the session is updated and before the bind, so an operation they start
  // gets the slot first and the bind stays pending.
  replied.notify(op, reply);
  bindWhenIdle();
}

void Account::bindWhenIdle() {
  if (!bind_pending_ || session_.token.empty() || device_code_.empty() || api_base_.empty() ||
      server_mode_ == kServerLegacy) {
    return;
  }
  if (busy_.exchange(true)) return;  // stays pending for the next chance
  // Cleared at launch, not on success: a bind that fails is tried again only after a new sign-in,
  // a good check or a changed device code. Marking it as background lets run pre-empt it.
  bind_pending_ = false;
  background_ = kBind;
  const std::string token = session_.token;
  const std::string code = device_code_;
  const auto bind = [token, code](const std::string& base, HttpCancel* cancel) {
    return add_device_request(base, token, code, cancel);
  };
  launch(kAddThisDevice, bind, code);
}

void Account::noteDeviceCode(const std::string& text) {
  std::string code;
  // Unreadable text counts as having no code. An unchanged code stops at the next line, so
  // repeated calls cause no new request.
  if (!normalize_device_code(text, &code)) code.clear();
  if (code == device_code_) return;
  device_code_ = code;
  bind_pending_ = true;
  bindWhenIdle();
}

void Account::signOut() {
  if (session_.token.empty()) return;
  // Comes before the session is emptied, so a worker still waiting cannot post a reply for it. The
  // token is copied below before it is cleared, since the logout needs it.
  stop();
  background_ = kNothing;
  const std::string token = session_.token;
  const std::string base = api_base_;
  LOG_INFO("account: signed out (%s)", mask_account_email(session_.email).c_str());
  session_ = AccountSession();
  clear_account_session();
  // The server must hear of it even when the next sign-in starts at once or
  // the Account goes away: the request owns its copies and nobody cancels or
  // waits for it; it ends by its own time-out.
  std::thread([base, token] { post_logout(base, token, nullptr); }).detach();
  changed.notify();
}

bool Account::stop() {
  if (job_) {
    {
      std::lock_guard<std::mutex> lock(job_->mutex);
      // Set before the cancel, so a worker woken by it already finds the mark and leaves the
      // Account alone.
      job_->dropped = true;
    }
    job_->cancel.cancel();
    job_.reset();
  }
  // The dropped worker ends on its own, when its request does.
  if (worker_.joinable()) worker_.detach();
  // Frees the slot for the next request, as a dropped worker no longer clears it, and tells
  // whether one was in flight.
  return busy_.exchange(false);
}

}  // namespace kelvaron
