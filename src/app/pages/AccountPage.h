// The account page: signed out, the form that signs in, signs up or resets
// the password with an e-mailed code (with the resend countdown); signed in,
// the profile with the nickname, the password, the signed-in devices, signing
// out and deleting the account. The page never talks to the server: the main
// window installs the callbacks that start the account operations and hands
// every account reply to onAccountReply.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/kit/Page.h"
#include "core/api/AccountClient.h"
#include "core/api/AccountText.h"
#include "core/signal/UiTimer.h"

namespace ui {
class Dialog;
class Tabs;
class Widget;
}  // namespace ui

namespace kelvaron {

class ActionButton;
class Avatar;
class Box;
class PageStack;
class Panel;
class TextField;
class TextView;

constexpr wchar_t kAccountBusyText[] = L"请稍候";
constexpr size_t kAccountPasswordMinChars = 8;
constexpr size_t kAccountPasswordMaxChars = 64;
constexpr int kAccountDefaultCooldownSec = 60;
constexpr int kAccountTickMs = 1000;

// The page's text of an account error (empty for success); `retryAfter` > 0
// fills the wait into the rate-limit texts.
std::wstring account_error_text(int error, int retryAfter);
// "%1 秒", "%1 分钟" or "%1 小时" for a wait of `seconds`.
std::wstring account_wait_text(int64_t seconds);
// Characters of a text, a surrogate pair counting as one.
size_t account_char_count(const std::wstring& text);
// The avatar letter of a display name: empty, a surrogate pair, or the first
// character upper-cased.
std::wstring account_avatar_letter(const std::wstring& name);

class AccountPage : public Page {
 public:
  AccountPage();
  ~AccountPage() override;

  // Installed by the main window; an empty one counts as not started.
  std::function<bool(const std::string& address, AccountCodePurpose purpose)> sendCode;
  std::function<bool(const std::string& address, const std::string& password)> signIn;
  std::function<bool(const std::string& address, const std::string& code, const std::string& password)> signUp;
  std::function<bool(const std::string& address, const std::string& code, const std::string& password)>
      resetPassword;
  std::function<void()> signOut;
  std::function<bool(const std::string& nickname)> setNickname;
  std::function<bool(const std::string& current, const std::string& next)> changePassword;
  std::function<bool()> listLogins;
  std::function<bool()> signOutOthers;
  std::function<bool(int64_t id)> signOutLogin;
  std::function<bool(const std::string& password)> deleteAccount;

  void setAccount(const std::wstring& accountEmail, const std::wstring& accountNickname);
  // Every account reply, with its operation number (Account::Op).
  void onAccountReply(int op, const AccountReply& reply);
  // The "account-" text commands; whether the text was handled.
  bool command(const std::wstring& text);
  std::string stateText();

  void setMode(int value);
  void requestCode();
  void submit();
  void signOutOne(int64_t id);
  void askNickname();
  void askChangePassword();
  void askDeleteAccount();

  // Form state.
  int mode = 0;  // 0 sign in, 1 sign up, 2 reset
  bool signedIn = false;
  bool busy = false;
  bool sending = false;
  struct CodeTarget {
    std::string address;
    AccountCodePurpose purpose = AccountCodePurpose::register_account;
  };
  CodeTarget pendingCode;
  CodeTarget sentCode;
  int64_t resendAt = 0;  // app_now_ms at the end of the countdown; 0 none
  UiTimer resendTimer;
  PageStack* stack = nullptr;
  std::wstring email;
  std::wstring nickname;

  // Form widgets.
  Panel* formCard = nullptr;
  ui::Tabs* tabs = nullptr;
  Box* resetHeader = nullptr;
  TextField* emailField = nullptr;
  Box* codeRow = nullptr;
  TextField* codeField = nullptr;
  ActionButton* sendButton = nullptr;
  TextField* passwordField = nullptr;
  TextField* repeatField = nullptr;
  TextView* message = nullptr;
  ActionButton* submitButton = nullptr;
  Box* forgotRow = nullptr;

  // Profile.
  Avatar* avatar = nullptr;
  TextView* nameView = nullptr;
  TextView* emailView = nullptr;
  TextView* profileMessage = nullptr;
  bool oldServer = false;
  ActionButton* nicknameButton = nullptr;
  Panel* securityCard = nullptr;
  Box* deleteRow = nullptr;
  TextView* oldServerNote = nullptr;
  TextView* loginsNote = nullptr;
  ActionButton* viewButton = nullptr;
  Box* loginsList = nullptr;
  Box* othersRow = nullptr;
  ActionButton* signOutButton = nullptr;
  std::vector<AccountLogin> logins;
  bool loginsLoaded = false;
  int64_t pendingSignOut = 0;
  ui::Dialog* prompt = nullptr;
  int promptOp = -1;
  bool promptBusy = false;
  bool promptDone = false;
  TextView* promptError = nullptr;
  std::vector<TextField*> promptFields;

 private:
  ui::Widget* buildForm();
  ui::Widget* buildProfile();
  void addressCheck(std::string* out, bool* ok);
  void clearMarks();
  void mark(TextField* field, bool focus);
  void showMessage(const std::wstring& text, int ink);
  void setBusy(bool value);
  void syncCardEnabled();
  void refreshSendButton();
  int64_t secondsLeft();
  void startCountdown(int seconds);
  void onTick();
  void onCodeReply(const AccountReply& reply);
  void onSubmitReply(const AccountReply& reply);
  bool formCommand(const std::wstring& text);

  // Profile (AccountProfile.cpp).
  void refreshHeader();
  std::wstring displayName() const;
  void checkServerVersion(int op, const AccountReply& reply);
  void applyOldServer();
  void showProfileMessage(const std::wstring& text, int ink);
  void openPrompt(int op, const std::wstring& title, const std::wstring& text, const std::wstring& okText,
                  bool destructive, std::unique_ptr<Box> content, std::vector<TextField*> fields,
                  std::function<std::wstring()> check);
  bool acceptPrompt();
  void closePrompt();
  void onPromptReply(int op, const AccountReply& reply);
  void runLoginsRequest(const std::function<bool()>& request, const std::wstring& note);
  void setLoginsBusy(bool value);
  void onLoginsReply(int op, const AccountReply& reply);
  void showLogins();
  void clearProfileState();
  bool profileCommand(const std::wstring& text, bool* handled);
  bool profileAllowed();

  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kelvaron
