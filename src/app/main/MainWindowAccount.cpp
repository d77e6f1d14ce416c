// The window's account: the one account client, the account page's requests,
// the signed-in state mirrored on the pages and the sidebar, and the sign-in
// gate that holds a connect until the user has signed in.
#include <string>
#include <utility>

#include "app/kit/Dialog.h"
#include "app/kit/Icons.h"
#include "app/kit/TextView.h"
#include "app/main/MainWindow.h"
#include "app/main/Sidebar.h"
#include "app/main/TrackedDialog.h"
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
#include "core/store/Settings.h"
#include "engine/account/Account.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

// A held connect older than this at the moment of sign-in is dropped.
constexpr int64_t kHeldConnectMaxAgeMs = 600000;

}  // namespace

// Creates the account client and ties it to the pages. The signals are connected before the client
// starts, so that nothing it reports from then on is missed, and the closing onAccountChanged call
// brings the pages in line with whatever session it has by then.
void MainWindow::setupAccount(const std::string& apiBase) {
  account = std::make_unique<Account>();
  remotePage->onSignIn = [this] { openAccountPage(); };
  auto keep = [this](Connection c) { connections.push_back(std::move(c)); };
  keep(account->changed.connect([this] { onAccountChanged(); }));
  keep(account->replied.connect([this](int op, AccountReply reply) { onAccountReply(op, reply); }));

  // The page's callbacks hold a plain reference to the client, so it must not be replaced or
  // destroyed while the page can still call them.
  Account& a = *account;
  accountPage->sendCode = [&a](const std::string& email, AccountCodePurpose purpose) {
    return a.sendCode(email, purpose);
  };
  accountPage->signIn = [&a](const std::string& email, const std::string& password) {
    return a.signIn(email, password);
  };
  accountPage->signUp = [&a](const std::string& email, const std::string& code, const std::string& password) {
    return a.signUp(email, code, password);
  };
  accountPage->resetPassword = [&a](const std::string& email, const std::string& code, const std::string& password) {
    return a.resetPassword(email, code, password);
  };
  accountPage->setNickname = [&a](const std::string& nickname) { return a.setNickname(nickname); };
  accountPage->changePassword = [&a](const std::string& current, const std::string& next) {
    return a.changePassword(current, next);
  };
  accountPage->listLogins = [&a] { return a.listLogins(); };
  accountPage->signOutOthers = [&a] { return a.signOutOthers(); };
  accountPage->signOutLogin = [&a](int64_t id) { return a.signOutLogin(id); };
  accountPage->deleteAccount = [&a](const std::string& password) { return a.deleteAccount(password); };
  // The refresh has to follow the sign-out: with the token gone it clears the device lists instead
  // of requesting them again.
  accountPage->signOut = [this] {
    account->signOut();
    refreshAccountDevices();
    toast(theme::Info, utf8_to_wide("已退出登录"), false);
  };

  account->start(apiBase);
  // The code may still be unknown at this point; deviceCodeChanged hands it over when it arrives
  // later. In service mode it is not handed over at all.
  if (!hostSide_->deviceCode().empty() && !serviceMode()) account->noteDeviceCode(wide_to_utf8(hostSide_->deviceCode()));
  devicesPage->onOpenAccount = [this] { openAccountPage(); };
  devicesPage->onRefreshAccount = [this] { refreshAccountDevices(); };
  onAccountChanged();
}

bool MainWindow::hasSessionToken() const { return account && !account->session().token.empty(); }

void MainWindow::deviceCodeChanged() {
  const std::wstring& code = hostSide_->deviceCode();
  if (account && !code.empty() && !serviceMode()) account->noteDeviceCode(wide_to_utf8(code));
}

// Wider than hasSessionToken: without a token in the client's session, a bearer token found for
// the configured relay server's endpoint also counts as signed in.
bool MainWindow::hasSignIn() {
  if (account && !account->session().token.empty()) return true;
  return !account_bearer_token(api_endpoint(load_settings().relay_server)).empty();
}

void MainWindow::onAccountChanged() {
  syncAccountCard();
  if (account && accountPage) {
    const AccountSession& s = account->session();
    accountPage->setAccount(utf8_to_wide(s.email), utf8_to_wide(s.nickname));
  }
  updateTopBarHint();
  if (remotePage) {
    remotePage->setSignInFace(!hasSignIn());
    remotePage->MarkLayoutDirty();
  }
}

// Fills the sidebar's card from the session and the relay banner. With a nickname, the name line
// shows it and the address gets its own line; without one, the address becomes the name and the
// second line stays empty, so it is not shown twice.
void MainWindow::syncAccountCard() {
  if (!sidebar) return;
  AccountCardText card;
  const AccountSession* s = account ? &account->session() : nullptr;
  const bool signedIn = s && !s->token.empty();
  if (signedIn) {
    card.name = utf8_to_wide(s->nickname.empty() ? s->email : s->nickname);
    if (!s->nickname.empty()) card.email = utf8_to_wide(s->email);
    card.letter = account_avatar_letter(utf8_to_wide(account_display_name(*s)));
  } else {
    card.name = utf8_to_wide("登录 / 注册");
  }
  card.status = hostSide_->relayStatusBanner().headline;
  card.note = hostSide_->relayStatusBanner().detail;
  // When signed out, the reminder goes on a new line below the relay's detail, or stands alone
  // when there is none.
  if (!signedIn) {
    const std::wstring need = utf8_to_wide("连接远程设备需要登录");
    card.note = card.note.empty() ? need : card.note + L"\n" + need;
  }
  // Banner tone 2 becomes Warning and 3 becomes Danger; other values stay Secondary.
  card.tone = hostSide_->relayStatusBanner().tone == 2 ? Ink::Warning : hostSide_->relayStatusBanner().tone == 3 ? Ink::Danger : Ink::Secondary;
  sidebar->setAccount(card);
}

// Requests the account's devices, or clears both lists when there is no token. If the client does
// not take the request, deviceListRetry is set and onAccountReply tries again after a later reply.
void MainWindow::refreshAccountDevices() {
  deviceListRetry = false;
  if (!account) return;
  if (!account->session().token.empty()) {
    if (devicesPage->accountState != AccountListState::Loading) {
      devicesPage->accountState = AccountListState::Loading;
      devicesPage->syncAccountNote();
    }
    if (!account->listDevices()) deviceListRetry = true;
    return;
  }
  // The devices page is cleared only if it is not already in the signed-out state.
  if (devicesPage->accountState != AccountListState::SignedOut) devicesPage->setAccountDevices({}, false);
  historyPage->setAccountDevices({}, false);
}

// Handles each reply in a fixed order: the page, the device lists, a lost session, the toast, and
// last the held connect.
void MainWindow::onAccountReply(int op, const AccountReply& reply) {
  if (accountPage) accountPage->onAccountReply(op, reply);
  const bool ok = reply.error == kAccountOk;
  const bool signedInNow = ok && (op == Account::kRegister || op == Account::kSignIn || op == Account::kResetPassword);
  // "Unauthorized" means an expired session only for requests made with one. For a sign-in,
  // registration, password reset or code request it is just that request's failure.
  const bool lost = reply.error == kAccountUnauthorized && op != Account::kSendCode && op != Account::kRegister &&
                    op != Account::kSignIn && op != Account::kResetPassword;
  const bool tokenHeld = account && !account->session().token.empty();
  // The token is checked as well, so a list that arrives after signing out cannot bring the old
  // account's devices back.
  if (op == Account::kListDevices && tokenHeld) {
    if (ok) {
      devicesPage->setAccountDevices(reply.devices, true);
      // An unauthorized reply is left out of the failure branch below, because the `lost` case
      // refreshes the lists itself.
      historyPage->setAccountDevices(reply.devices, true);
    } else if (reply.error != kAccountUnauthorized) {
      devicesPage->accountState = AccountListState::Failed;
      devicesPage->accountError = reply.error;
      devicesPage->syncAccountNote();
    }
  }
  if (signedInNow || lost || (ok && op == Account::kDeleteAccount)) {
    refreshAccountDevices();
    if (lost) {
      toast(theme::Warning, utf8_to_wide("登录已失效，请重新登录"), false);
      return;
    }
  } else if (op == Account::kListDevices) {
    // A finished list request leaves nothing to retry. A reply to another request, handled in the
    // next branch, is the moment to repeat a list request that was not taken before.
    deviceListRetry = false;
  } else if (deviceListRetry) {
    refreshAccountDevices();
  }
  // Messages marked as not `always` are skipped while the user is looking at the account page.
  // Signing in and deleting the account are announced in any case.
  const bool pageInView = IsWindowVisible(hwnd) && !IsIconic(hwnd) && contentStack &&
                          contentStack->selected == kPageAccount;
  if (ok) {
    const char* text = nullptr;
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
      toast(theme::Success, format_text(utf8_to_wide(text), {utf8_to_wide(reply.email)}), false);
    }
  }
  // Comes last because it may switch the page and start a connect, which should find the lists
  // already updated.
  if (signedInNow) resumeAfterSignIn();
}

void MainWindow::closeSignInPrompt() { withdrawTrackedDialog(&signInPrompt); }

void MainWindow::dropSignInHold() {
  heldTarget.clear();
  heldAction = nullptr;  // destroys what it holds, a typed password among it
  heldAt = 0;
}

// Returns false when the user is signed in, and the caller then goes on by itself. True means
// `resume` has been taken over and will run after sign-in, if at all. There is one hold at a time:
// a newer connect replaces the older one.
bool MainWindow::holdForSignIn(const std::wstring& target, std::function<void()> resume, bool ask) {
  if (hasSignIn()) return false;
  // The old prompt is withdrawn before the hold changes, so that its answer cannot be applied to
  // the new target.
  closeSignInPrompt();
  BringToFront();
  dropSignInHold();
  heldTarget = target;
  heldAction = std::move(resume);
  heldAt = app_now_ms();
  LOG_INFO("connect: %s is held until the user signs in", wide_to_utf8(target).c_str());
  updateTopBarHint();
  if (!ask) {
    openAccountPage();
    return true;
  }
  DialogSpec spec;
  spec.title = utf8_to_wide("请先登录");
  spec.message = format_text(utf8_to_wide("连接远程设备需要登录，登录后将继续连接 %1"), {target});
  spec.icon = Icon::User;
  spec.okText = utf8_to_wide("登录");
  spec.owner = IsWindowVisible(hwnd) ? hwnd : nullptr;
  // The dialog can outlive the window, so the callback keeps its own share of the flag and checks
  // it before using `this`.
  spec.onResult = [this, live = alive](bool accepted, bool) {
    if (*live) answerSignInGate(accepted);
  };
  showTrackedDialog(std::move(spec), &signInPrompt, alive);
  return true;
}

void MainWindow::openAccountPage() {
  // The account page itself is not recorded. Coming from the devices page, a second call leaves
  // the devices page as the one to return to.
  if (contentStack->selected != kPageAccount) pageBeforeGate = contentStack->selected;
  contentStack->select(kPageAccount);
  titleText->setText(mainPageTitle(kPageAccount));
  updateTopBarHint();
  sidebar->select(kPageAccount);
  BringToFront();
}

// Accepting only opens the account page and keeps the hold, which resumeAfterSignIn uses up later.
// Declining destroys it. With nothing held, the answer is ignored.
void MainWindow::answerSignInGate(bool signIn) {
  if (!heldAction) return;
  if (signIn) {
    openAccountPage();
    return;
  }
  LOG_INFO("connect: the user chose not to sign in, the held connect is dropped");
  dropSignInHold();
  updateTopBarHint();
}

// Moves the held connect into locals and clears the members before running it. The action may end
// up in holdForSignIn again, and a hold made there must not be wiped afterwards.
void MainWindow::resumeAfterSignIn() {
  closeSignInPrompt();
  const int page = pageBeforeGate;
  pageBeforeGate = -1;
  const std::string target = wide_to_utf8(heldTarget);
  std::function<void()> action = std::move(heldAction);
  const int64_t at = heldAt;
  dropSignInHold();
  // Goes back only if the user is still on the account page; a page chosen in the meantime is left
  // alone.
  if (page >= 0 && contentStack->selected == kPageAccount) showPage(page);
  if (!action) {
    updateTopBarHint();
    return;
  }
  // The limit is inclusive: a connect held at 1,000,000 ms still runs at 1,600,000 and is dropped
  // from 1,600,001 on. This keeps a forgotten request from starting a connection long afterwards.
  if (app_now_ms() - at <= kHeldConnectMaxAgeMs) {
    LOG_INFO("connect: signed in, continuing the held connect to %s", target.c_str());
    action();
  } else {
    LOG_INFO("connect: signed in, but the held connect to %s is too old, dropped", target.c_str());
  }
  updateTopBarHint();
}

// Gives a text only while the account page is selected, a connect is held and the client has no
// token; otherwise it is empty.
std::wstring MainWindow::signInGateNote() const {
  if (!contentStack || contentStack->selected != kPageAccount || !heldAction) return {};
  if (account && !account->session().token.empty()) return {};
  return format_text(utf8_to_wide("登录后将继续连接 %1"), {heldTarget});
}

// False leaves the command to the caller. Once the prefix matches and the page and client exist,
// the result is true even for an unknown command, which is only logged.
bool MainWindow::accountCommand(const std::wstring& command) {
  if (command.rfind(L"account-", 0) != 0 || !accountPage || !account) return false;
#if defined(KELVARON_TEST_BUILD)
  // Opening the page and answering the gate from a script: test builds only.
  if (command == L"account-open") {
    contentStack->select(kPageAccount);
    titleText->setText(mainPageTitle(kPageAccount));
    updateTopBarHint();
    sidebar->select(kPageAccount);
    return true;
  }
  if (command == L"account-gate-login" || command == L"account-gate-cancel") {
    // The prompt is withdrawn first, since the script's answer takes the place of the dialog's.
    closeSignInPrompt();
    answerSignInGate(command == L"account-gate-login");
    return true;
  }
#endif
  if (command == L"account-gate-state") {
    LOG_INFO("account gate: held=%d target=%s asking=%d", heldAction ? 1 : 0, wide_to_utf8(heldTarget).c_str(),
             signInPrompt ? 1 : 0);
    return true;
  }
  // There is no return here: after the log line the page receives the same command too.
  if (command == L"account-state") {
    const AccountSession& s = account->session();
    LOG_INFO("account: signed-in=%d email=%s busy=%d nickname=[%s]", s.token.empty() ? 0 : 1,
             mask_account_email(s.email).c_str(),
             account->busy() ? 1 : 0, s.nickname.c_str());
  }
  if (!accountPage->command(command)) {
    // Only the part before the colon is logged, because what follows may be typed input:
    // "account-x:abc" appears as "account-x".
    LOG_WARN("account command '%s' is not one we know", wide_to_utf8(command.substr(0, command.find(L':'))).c_str());
  }
  return true;
}

}  // namespace kelvaron
