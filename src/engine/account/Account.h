// The account engine of the interface: holds the signed-in account, runs the
// account requests one at a time on a worker thread, applies each reply on
// the UI thread (storing or clearing the sign-in, learning whether the server
// has the profile and device API), reports every reply, and keeps this
// computer listed under the account by binding its device code whenever
// nothing else runs.
//
// Threads: every public method, finish, bindWhenIdle and both notifications
// run on the UI thread. The worker touches only busy_ and poster_, and only
// while its job is not dropped (under the job's mutex); everything else it
// needs is copied into it. stop drops the job and lets its thread go: under
// Wine a cancelled request ends only when the server answers, and the UI
// thread does not wait for that. The sign-out request runs on a detached
// thread of its own that owns copies of the API base and the token and
// touches nothing of the Account, so it reaches the server even when the
// Account is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/api/AccountClient.h"
#include "core/api/AccountSession.h"
#include "core/signal/Signal.h"
#include "core/signal/UiThread.h"

namespace kelvaron {

class HttpCancel;

extern template class Signal<int, AccountReply>;

class Account {
 public:
  enum Op : int {
    kSendCode = 0,
    kRegister = 1,
    kSignIn = 2,
    kResetPassword = 3,
    kCheck = 4,
    kSetNickname = 5,
    kChangePassword = 6,
    kListLogins = 7,
    kSignOutOthers = 8,
    kSignOutOne = 9,
    kDeleteAccount = 10,
    kAddThisDevice = 11,
    kListDevices = 12,
    kRemoveDevice = 13,
  };
  enum ServerMode : int { kServerUnknown = 0, kServerProfile = 1, kServerLegacy = 2 };

  static const char* opName(int op);

  Account() = default;
  ~Account();  // stops; a reply still on its way is dropped
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // An operation finished: its Op value and its reply.
  Signal<int, AccountReply> replied;
  // Signed in, signed out, or a new nickname.
  Signal<> changed;

  void start(const std::string& api_base);
  // Each returns true when the operation started (or was answered at once
  // as unsupported) and false when another one is in flight.
  bool sendCode(const std::string& email, AccountCodePurpose purpose);
  bool signUp(const std::string& email, const std::string& code, const std::string& password);
  bool signIn(const std::string& email, const std::string& password);
  bool resetPassword(const std::string& email, const std::string& code, const std::string& new_password);
  bool setNickname(const std::string& nickname);
  bool changePassword(const std::string& old_password, const std::string& new_password);
  bool listLogins();
  bool signOutOthers();
  bool signOutLogin(int64_t id);
  bool deleteAccount(const std::string& password);
  bool listDevices();
  void signOut();
  void noteDeviceCode(const std::string& text);
  // Cancels the request in flight and waits for the worker; true when
  // something was in flight.
  bool stop();

  const AccountSession& session() const { return session_; }
  // A request is in flight (a sign-out runs apart and never counts).
  bool busy() const { return busy_.load(); }
  int serverMode() const { return server_mode_; }
  const std::string& apiBase() const { return api_base_; }

 private:
  using Request = std::function<AccountReply(const std::string& api_base, HttpCancel* cancel)>;
  enum Background : int { kNothing = 0, kBind = 2 };

  bool run(int op, Request request);
  void launch(int op, Request request, const std::string& bind_code = std::string());
  void finish(int op, AccountReply reply);
  void bindWhenIdle();
  void endSession();  // empties the session and the file, then notifies `changed`

  std::string api_base_;
  AccountSession session_;
  std::string device_code_;
  bool bind_pending_ = false;
  int server_mode_ = kServerUnknown;
  int background_ = kNothing;
  UiPoster poster_;
  struct Job;
  std::thread worker_;
  std::atomic<bool> busy_{false};
  std::shared_ptr<Job> job_;  // the request in flight, shared with its worker
};

}  // namespace kelvaron
