// The window's account: the one account client, the account page's requests,
// the signed-in state mirrored on the pages and the widgets_.sidebar, and the sign-in
// gate that holds a connect until the user has signed in.
#include <string>
#include <utility>

#include "app/kit/Box.h"
#include "app/kit/Dialog.h"
#include "app/kit/Icons.h"
#include "app/kit/TextView.h"
#include "app/main/account/AccountGate.h"
#include "app/main/host/HostSide.h"
#include "app/main/frame/TrackedDialog.h"
#include "app/pages/AccountPage.h"
#include "app/pages/DevicesPage.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/RemotePage.h"
#include "app/shell/AppClock.h"
#include "app/shell/TextFormat.h"
#include "core/api/AccountProfile.h"
#include "core/api/AccountText.h"
#include "core/api/ApiBase.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "core/store/Settings.h"
#include "engine/account/Account.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

// A held connect older than this at the moment of sign-in is dropped.
constexpr int64_t kHeldConnectMaxAgeMs = 600000;

}  // namespace

// Only stores what it is given: there is no account client until setup, so methods that can run
// earlier test account_ first. The frame, widgets and host side are held by reference and must
// outlive the gate.
AccountGate::AccountGate(MainFrame& frame, const MainWidgets& widgets, HostSide& hostSide, Hooks hooks)
    : frame_(frame), widgets_(widgets), hostSide_(hostSide), hooks_(std::move(hooks)) {}

AccountGate::~AccountGate() {
  // The signal handlers capture this gate, so they are cut off before its members go away.
  disconnectSignals();
  dropSignInHold();
}

void AccountGate::disconnectSignals() {
  assert_ui_thread();
  for (Connection& c : connections_) c.disconnect();
  connections_.clear();
}

// Creates the client, connects its signals and the page's requests, and only then starts it, so
// that nothing it reports from start on finds a missing listener. The closing onAccountChanged
// brings the pages in line with the session as it stands after the start.
void AccountGate::setup(const std::string& apiBase) {
  assert_ui_thread();
  account_ = std::make_unique<Account>();
  widgets_.remotePage->onSignIn = [this] { openAccountPage(); };
  // The connections are kept so that disconnectSignals can end them later.
  auto keep = [this](Connection c) { connections_.push_back(std::move(c)); };
  keep(account_->changed.connect([this] { onAccountChanged(); }));
  keep(account_->replied.connect([this](int op, AccountReply reply) { onAccountReply(op, reply); }));

  // The page's handlers capture the client itself through this reference, not the local name, so
  // they stay valid after setup returns, for as long as account_ keeps this same object.
  Account& a = *account_;
  widgets_.accountPage->sendCode = [&a](const std::string& email, AccountCodePurpose purpose) {
    return a.sendCode(email, purpose);
  };
  widgets_.accountPage->signIn = [&a](const std::string& email, const std::string& password) {
    return a.signIn(email, password);
  };
  widgets_.accountPage->signUp = [&a](const std::string& email, const std::string& code, const std::string& password) {
    return a.signUp(email, code, password);
  };
  widgets_.accountPage->resetPassword = [&a](const std::string& email, const std::string& code, const std::string& password) {
    return a.resetPassword(email, code, password);
  };
  widgets_.accountPage->setNickname = [&a](const std::string& nickname) { return a.setNickname(nickname); };
  widgets_.accountPage->changePassword = [&a](const std::string& current, const std::string& next) {
    return a.changePassword(current, next);
  };
  widgets_.accountPage->listLogins = [&a] { return a.listLogins(); };
  widgets_.accountPage->signOutOthers = [&a] { return a.signOutOthers(); };
  widgets_.accountPage->signOutLogin = [&a](int64_t id) { return a.signOutLogin(id); };
  widgets_.accountPage->deleteAccount = [&a](const std::string& password) { return a.deleteAccount(password); };
  widgets_.accountPage->signOut = [this] {
    account_->signOut();
    // Runs after the sign-out because it goes by the session token: with none held it empties the
    // device lists instead of asking for them.
    refreshAccountDevices();
    frame_.toast(theme::Info, utf8_to_wide("已退出登录"), false);
  };

  account_->start(apiBase);
  // A code that already exists is passed on here; later changes come through noteDeviceCode, which
  // applies the same two conditions.
  if (!hostSide_.deviceCode().empty() && !frame_.serviceMode()) account_->noteDeviceCode(wide_to_utf8(hostSide_.deviceCode()));
  widgets_.devicesPage->onOpenAccount = [this] { openAccountPage(); };
  widgets_.devicesPage->onRefreshAccount = [this] { refreshAccountDevices(); };
  onAccountChanged();
}

bool AccountGate::hasSessionToken() const { return account_ && !account_->session().token.empty(); }

void AccountGate::noteDeviceCode() {
  assert_ui_thread();
  const std::wstring& code = hostSide_.deviceCode();
  if (account_ && !code.empty() && !frame_.serviceMode()) account_->noteDeviceCode(wide_to_utf8(code));
}

bool AccountGate::hasSignIn() const {
  // The session token is tested first, which spares loading the settings. Without one, the answer
  // depends on a bearer token for the endpoint derived from the configured relay server, so this
  // can be true while hasSessionToken is false.
  if (account_ && !account_->session().token.empty()) return true;
  return !account_bearer_token(api_endpoint(load_settings().relay_server)).empty();
}

void AccountGate::onAccountChanged() {
  frame_.syncAccountCard();
  if (account_ && widgets_.accountPage) {
    const AccountSession& s = account_->session();
    widgets_.accountPage->setAccount(utf8_to_wide(s.email), utf8_to_wide(s.nickname));
  }
  hooks_.updateTopBarHint();
  if (widgets_.remotePage) {
    // Uses the wider hasSignIn test, so a bearer token without a session also keeps the sign-in
    // face away.
    widgets_.remotePage->setSignInFace(!hasSignIn());
    widgets_.remotePage->MarkLayoutDirty();
  }
}

void AccountGate::refreshAccountDevices() {
  assert_ui_thread();
  // Cleared before the request, so that only a refusal of this very attempt sets it again.
  deviceListRetry_ = false;
  if (!account_) return;
  if (!account_->session().token.empty()) {
    if (widgets_.devicesPage->accountState != AccountListState::Loading) {
      widgets_.devicesPage->accountState = AccountListState::Loading;
      widgets_.devicesPage->syncAccountNote();
    }
    // A request the client does not take is not lost: the flag makes onAccountReply try again
    // after the reply to another operation.
    if (!account_->listDevices()) deviceListRetry_ = true;
    return;
  }
  // The devices page is cleared only on the change to signed out, while the history page is
  // cleared on each call.
  if (widgets_.devicesPage->accountState != AccountListState::SignedOut) widgets_.devicesPage->setAccountDevices({}, false);
  widgets_.historyPage->setAccountDevices({}, false);
}

// Passes a reply to the account page, then updates the device lists, shows a toast and finally
// resumes a held connect. The order matters: the resumed action may open windows or change pages,
// so it comes last.
void AccountGate::onAccountReply(int op, const AccountReply& reply) {
  assert_ui_thread();
  if (widgets_.accountPage) widgets_.accountPage->onAccountReply(op, reply);
  const bool ok = reply.error == kAccountOk;
  const bool signedInNow = ok && (op == Account::kRegister || op == Account::kSignIn || op == Account::kResetPassword);
  // An unauthorized answer means a lost session only for operations that rely on one. For a code
  // request, registration, sign-in or password reset it leaves the session alone.
  const bool lost = reply.error == kAccountUnauthorized && op != Account::kSendCode && op != Account::kRegister &&
                    op != Account::kSignIn && op != Account::kResetPassword;
  // A device list that arrives after the sign-out is ignored, so it cannot refill the cleared
  // lists.
  const bool tokenHeld = account_ && !account_->session().token.empty();
  if (op == Account::kListDevices && tokenHeld) {
    if (ok) {
      widgets_.devicesPage->setAccountDevices(reply.devices, true);
      widgets_.historyPage->setAccountDevices(reply.devices, true);
    } else if (reply.error != kAccountUnauthorized) {
      widgets_.devicesPage->accountState = AccountListState::Failed;
      widgets_.devicesPage->accountError = reply.error;
      widgets_.devicesPage->syncAccountNote();
    }
  }
  // One call serves both directions: with a token it requests the list, without one it clears the
  // pages.
  if (signedInNow || lost || (ok && op == Account::kDeleteAccount)) {
    refreshAccountDevices();
    if (lost) {
      frame_.toast(theme::Warning, utf8_to_wide("登录已失效，请重新登录"), false);
      return;
    }
  } else if (op == Account::kListDevices) {
    // A list reply has just come in, so no repeat is owed.
    deviceListRetry_ = false;
  } else if (deviceListRetry_) {
    refreshAccountDevices();
  }
  // In view means that the window is visible, not minimised and showing the account page.
  const bool pageInView = IsWindowVisible(frame_.ownerWindow()) && !IsIconic(frame_.ownerWindow()) && widgets_.contentStack &&
                          widgets_.contentStack->selected == kPageAccount;
  if (ok) {
    const char* text = nullptr;
    // Results that change the signed-in state are always announced. The others set this to false
    // and get a toast only when the account page is out of view.
    bool always = true;
    switch (op) {
      case Account::kRegister: text = "注册成功，已登录 %1"; break;
      case Account::kSignIn: text = "已登录 %1"; break;
      case Account::kResetPassword: text = "密码已重置，已登录 %1"; break;
      case Account::kSetNickname: text = "昵称已保存"; always = false; break;
      case Account::kChangePassword: text = "密码已修改，其他设备已退出登录"; always = false; break;
      case Account::kSignOutOthers: text = "其他设备已退出登录"; always = false; break;
      case Account::kSignOutOne: text = "该设备已退出登录"; always = false; break;
      case Account::kDeleteAccount: text = "账号已注销，本机已退出登录"; break;
      default: break;
    }
    if (text && (always || !pageInView)) {
      // The reply's email replaces %1; texts without that mark are shown as they are.
      frame_.toast(theme::Success, format_text(utf8_to_wide(text), {utf8_to_wide(reply.email)}), false);
    }
  }
  if (signedInNow) resumeAfterSignIn();
}

void AccountGate::closeSignInPrompt() {
  assert_ui_thread();
  withdrawTrackedDialog(&signInPrompt_);
}

void AccountGate::dropSignInHold() {
  assert_ui_thread();
  heldTarget_.clear();
  heldAction_ = nullptr;  // destroys what it holds, a typed password among it
  heldAt_ = 0;
}

// Keeps at most one connect: a new one closes the earlier prompt and replaces the earlier hold.
// With a sign-in present it returns before touching either, and resume is destroyed without having
// run.
bool AccountGate::holdForSignIn(const std::wstring& target, std::function<void()> resume, bool ask) {
  assert_ui_thread();
  if (hasSignIn()) return false;
  closeSignInPrompt();
  frame_.bringToFront();
  dropSignInHold();
  heldTarget_ = target;
  heldAction_ = std::move(resume);
  // The age limit in resumeAfterSignIn counts from this moment, not from when the prompt is
  // answered.
  heldAt_ = app_now_ms();
  LOG_INFO("connect: %s is held until the user signs in", wide_to_utf8(target).c_str());
  hooks_.updateTopBarHint();
  // Without a question the user goes straight to the account page, and the connect stays held
  // meanwhile.
  if (!ask) {
    openAccountPage();
    return true;
  }
  DialogSpec spec;
  spec.title = utf8_to_wide("请先登录");
  spec.message = format_text(utf8_to_wide("连接远程设备需要登录，登录后将继续连接 %1"), {target});
  spec.icon = Icon::User;
  spec.okText = utf8_to_wide("登录");
  spec.owner = IsWindowVisible(frame_.ownerWindow()) ? frame_.ownerWindow() : nullptr;
  // The captured flag is tested before this is used, since the answer can come after the window
  // has gone.
  spec.onResult = [this, live = frame_.aliveFlag()](bool accepted, bool) {
    if (*live) answerSignInGate(accepted);
  };
  showTrackedDialog(std::move(spec), &signInPrompt_, frame_.aliveFlag());
  return true;
}

void AccountGate::openAccountPage() {
  assert_ui_thread();
  // Remembers the page to return to after the sign-in. Opened from page 0 it stores 0, and a
  // second call while the account page shows leaves that 0 in place.
  if (widgets_.contentStack->selected != kPageAccount) pageBeforeGate_ = widgets_.contentStack->selected;
  hooks_.showAccountPage();
  frame_.bringToFront();
}

void AccountGate::answerSignInGate(bool signIn) {
  // With nothing held any more, a late answer has no effect.
  if (!heldAction_) return;
  // Accepting only opens the page; the hold stays until the sign-in succeeds or something drops
  // it.
  if (signIn) {
    openAccountPage();
    return;
  }
  LOG_INFO("connect: the user chose not to sign in, the held connect is dropped");
  dropSignInHold();
  hooks_.updateTopBarHint();
}

// Takes the hold out of the members and clears them before running the action, so that an action
// which starts a new hold finds clean state and its hold is not wiped afterwards.
void AccountGate::resumeAfterSignIn() {
  closeSignInPrompt();
  const int page = pageBeforeGate_;
  pageBeforeGate_ = -1;
  const std::string target = wide_to_utf8(heldTarget_);
  std::function<void()> action = std::move(heldAction_);
  const int64_t at = heldAt_;
  dropSignInHold();
  // Page 0 is a real page, so -1 marks that none was remembered. The return is skipped when the
  // user has already left the account page.
  if (page >= 0 && widgets_.contentStack->selected == kPageAccount) frame_.showPage(page);
  if (!action) {
    hooks_.updateTopBarHint();
    return;
  }
  // The limit is ten minutes and inclusive: an age of 600000 ms still runs the action, 600001 ms
  // drops it.
  if (app_now_ms() - at <= kHeldConnectMaxAgeMs) {
    LOG_INFO("connect: signed in, continuing the held connect to %s", target.c_str());
    action();
  } else {
    LOG_INFO("connect: signed in, but the held connect to %s is too old, dropped", target.c_str());
  }
  hooks_.updateTopBarHint();
}

// Gives a note only while the account page is selected, a connect is held and no session token
// exists; otherwise it is empty.
std::wstring AccountGate::signInGateNote() const {
  if (!widgets_.contentStack || widgets_.contentStack->selected != kPageAccount || !heldAction_) return {};
  if (account_ && !account_->session().token.empty()) return {};
  return format_text(utf8_to_wide("登录后将继续连接 %1"), {heldTarget_});
}

bool AccountGate::accountCommand(const std::wstring& command) {
  assert_ui_thread();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (command.rfind(L"account-", 0) != 0 || !widgets_.accountPage || !account_) return false;
#if defined(KELVARON_TEST_BUILD)
  // Opening the page and answering the gate from a script: test builds only.
  if (command == L"account-open") {
    hooks_.showAccountPage();
    return true;
  }
  if (command == L"account-gate-login" || command == L"account-gate-cancel") {
    // The prompt is withdrawn first, then the same path as a real answer is taken.
    closeSignInPrompt();
    answerSignInGate(command == L"account-gate-login");
    return true;
  }
#endif
  if (command == L"account-gate-state") {
    LOG_INFO("account gate: held=%d target=%s asking=%d", heldAction_ ? 1 : 0, wide_to_utf8(heldTarget_).c_str(),
             signInPrompt_ ? 1 : 0);
    return true;
  }
  if (command == L"account-state") {
    const AccountSession& s = account_->session();
    LOG_INFO("account: signed-in=%d email=%s busy=%d nickname=[%s]", s.token.empty() ? 0 : 1,
             mask_account_email(s.email).c_str(),
             account_->busy() ? 1 : 0, s.nickname.c_str());
  }
  if (!widgets_.accountPage->command(command)) {
    // Only the part before the first colon is logged, which keeps a command's argument out of the
    // log. Without a colon the whole command is written.
    LOG_WARN("account command '%s' is not one we know", wide_to_utf8(command.substr(0, command.find(L':'))).c_str());
  }
  // The prefix alone makes it an account command, so an unknown one is also reported as handled.
  return true;
}

Account* AccountGate::account() const { return account_.get(); }
DialogWindow* AccountGate::signInPrompt() const { return signInPrompt_; }
const std::wstring& AccountGate::heldTarget() const { return heldTarget_; }
// The stored action decides, not the target text, which could be empty for a held connect.
bool AccountGate::holdsConnect() const { return static_cast<bool>(heldAction_); }

}  // namespace kelvaron
