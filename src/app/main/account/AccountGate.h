// The window's account and its sign-in gate: the one account client, the
// account page's requests, the signed-in state mirrored on the pages, and the
// gate that holds a connect until the user has signed in. It reaches the
// window through `MainFrame`, its widgets and a few hooks.
//
// Files: AccountGate.cpp.
//
// UI thread only. Tasks it posts check the frame's `alive` flag first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main/frame/MainFrame.h"
#include "app/main/frame/MainWidgets.h"
#include "core/signal/Signal.h"

namespace kelvaron {

class Account;
class DialogWindow;
class HostSide;
struct AccountReply;

class AccountGate {
 public:
  // What the gate asks of the window beyond its frame.
  struct Hooks {
    std::function<void()> showAccountPage;  // the page, its title and sidebar item
    std::function<void()> updateTopBarHint;
  };

  AccountGate(MainFrame& frame, const MainWidgets& widgets, HostSide& hostSide, Hooks hooks);
  ~AccountGate();
  AccountGate(const AccountGate&) = delete;
  AccountGate& operator=(const AccountGate&) = delete;

  // Makes the account client, wires the account page and starts it.
  void setup(const std::string& apiBase);
  // Teardown: the client's signals reach nothing any more.
  void disconnectSignals();

  // A session token is held, or a test token or saved sign-in exists.
  bool hasSignIn() const;
  bool hasSessionToken() const;
  // Holds `resume` until a sign-in succeeds (true), or discards it when a
  // sign-in exists (false: the caller goes on).
  bool holdForSignIn(const std::wstring& target, std::function<void()> resume, bool ask);
  void refreshAccountDevices();
  // This computer's device code changed.
  void noteDeviceCode();
  // An "account-" command; false when it is none.
  bool accountCommand(const std::wstring& command);
  void onAccountReply(int op, const AccountReply& reply);
  void openAccountPage();
  void closeSignInPrompt();
  // Drops the held connect (and the password it may hold).
  void dropSignInHold();
  // The top bar's note while the account page waits for a held connect.
  std::wstring signInGateNote() const;

  // Null before `setup`.
  Account* account() const;
  DialogWindow* signInPrompt() const;
  const std::wstring& heldTarget() const;
  bool holdsConnect() const;

 private:
  void onAccountChanged();
  void answerSignInGate(bool signIn);
  void resumeAfterSignIn();

  MainFrame& frame_;
  const MainWidgets& widgets_;
  HostSide& hostSide_;
  Hooks hooks_;
  std::unique_ptr<Account> account_;
  std::vector<Connection> connections_;
  std::wstring heldTarget_;
  std::function<void()> heldAction_;  // owns the held connect's password
  int64_t heldAt_ = 0;                // app_now_ms
  DialogWindow* signInPrompt_ = nullptr;
  int pageBeforeGate_ = -1;
  bool deviceListRetry_ = false;
};

}  // namespace kelvaron
