// The account page's frame and its signed-out form: the three modes, the
// address and field checks, the e-mailed code with its resend countdown, the
// replies of the sign-in operations, the account changes and the text
// commands.
#include "app/pages/AccountPage.h"

#include <algorithm>

#include "app/kit/AppIcon.h"
#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/Ink.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/shell/AppClock.h"
#include "core/api/AccountText.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/account/Account.h"
#include "ui/controls/Tabs.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr float kFormWidth = 380;
constexpr float kFieldHeight = 40;
constexpr size_t kCodeDigits = 6;
constexpr int kTwoTextErrors[] = {kAccountTooFrequent, kAccountRateLimited, kAccountLocked, kAccountMailFailed};

struct ModeTexts {
  const wchar_t* password;
  const wchar_t* repeat;
  const wchar_t* submit;
  const wchar_t* submitBusy;
  const char* word;
};
// Indexed by `mode`: 0 sign in, 1 sign up, 2 reset the password. The last column is the word
// stateText logs.
constexpr ModeTexts kModes[3] = {
    {L"密码", L"确认密码", L"登录", L"正在登录…", "signin"},
    {L"设置密码（8–64 位）", L"确认密码", L"注册", L"正在注册…", "signup"},
    {L"新密码（8–64 位）", L"确认新密码", L"重置密码并登录", L"正在重置…", "reset"},
};

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

std::wstring trimCode(const std::wstring& text) {
  size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

bool sixDigits(const std::wstring& code) {
  return code.size() == kCodeDigits && std::all_of(code.begin(), code.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

TextField* addField(ui::Widget* parent, const std::wstring& placeholder, size_t maxChars) {
  TextField* f = makeTextField(parent, placeholder);
  f->setHeight(kFieldHeight);
  f->textBox->maxLength = maxChars;
  return f;
}

// An unchanged mark returns early, so clearing all marks on each keystroke repaints only the
// fields that had one.
void setMark(TextField* f, bool value) {
  if (f->textBox->error == value) return;
  f->textBox->error = value;
  f->textBox->Invalidate();
}

bool clickable(const ui::Widget* w) { return w->visible && ui::Host::Reachable(w); }

}  // namespace

// Rounds up, so that the person is not told to come back too early. 0 or less reads as 1 second,
// 89 as 89 seconds, 90 as 2 minutes, 7200 as 120 minutes and 7201 as 3 hours.
std::wstring account_wait_text(int64_t seconds) {
  const int64_t s = seconds <= 0 ? 1 : seconds;
  if (s < 90) return format_text(L"%1 秒", {std::to_wstring(s)});
  if (s <= 7200) return format_text(L"%1 分钟", {std::to_wstring((s + 59) / 60)});
  return format_text(L"%1 小时", {std::to_wstring((s + 3599) / 3600)});
}

// The wait is named only when `retryAfter` is positive: 45 gives "请 45 秒后重试", 0 gives "请稍后重试".
// kAccountOk gives an empty text, which showMessage takes as hiding the line; unknown codes read
// as a server error.
std::wstring account_error_text(int error, int retryAfter) {
  const bool wait = retryAfter > 0;
  const std::wstring w = wait ? account_wait_text(retryAfter) : std::wstring();
  switch (error) {
    case kAccountOk: return {};
    case kAccountUnreachable: return L"无法连接服务器，请检查网络";
    case kAccountInvalidEmail: return L"邮箱格式错误";
    case kAccountWeakPassword: return L"密码需为 8–64 位";
    case kAccountEmailTaken: return L"该邮箱已注册，请直接登录";
    case kAccountNoAccount: return L"该邮箱未注册";
    case kAccountBadCode: return L"验证码错误或已过期";
    case kAccountTooFrequent:
      return wait ? format_text(L"获取验证码过于频繁，请 %1后重试", {w}) : L"获取验证码过于频繁，请稍后重试";
    case kAccountRateLimited: return wait ? format_text(L"操作过于频繁，请 %1后重试", {w}) : L"操作过于频繁，请稍后重试";
    case kAccountBadCredentials: return L"邮箱或密码错误";
    case kAccountLocked:
      return wait ? format_text(L"密码错误次数过多，请 %1后重试", {w}) : L"密码错误次数过多，请稍后重试";
    case kAccountDisabled: return L"该账号已停用，如有疑问请联系管理员";
    case kAccountMailUnavailable: return L"服务器暂不支持发送验证码";
    case kAccountMailFailed: return wait ? format_text(L"验证码发送失败，请 %1后重试", {w}) : L"验证码发送失败，请稍后重试";
    case kAccountUnauthorized: return L"登录已失效，请重新登录";
    case kAccountInvalidNickname: return L"昵称最多 24 字，不能包含特殊字符";
    case kAccountWrongPassword: return L"密码错误";
    case kAccountIsAdmin: return L"管理员账号不能注销";
    case kAccountDeviceMismatch: return with_product_name(L"设备验证失败，请重启%1后重试");
    case kAccountDeviceBanned: return L"该设备已被封禁，如有疑问请联系管理员";
    case kAccountUnsupported: return L"服务器版本过低，不支持此功能";
    case kAccountResetDisabled: return L"管理员账号不支持邮箱重置密码";
    default: return L"服务器错误，请稍后重试";
  }
}

// Counts characters rather than UTF-16 units: a high surrogate followed by a low one is one
// character, so a letter and an emoji stored as a pair have size 3 but count 2. A surrogate
// without its partner counts as one.
size_t account_char_count(const std::wstring& text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i, ++n) {
    if (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    }
  }
  return n;
}

// The order of the two pages is their index in the stack: 0 is the form, 1 the profile, as
// setAccount selects them. setMode comes last because it writes to widgets that buildForm creates.
AccountPage::AccountPage() {
  content->gap = 0;
  auto s = std::make_unique<PageStack>();
  stack = s.get();
  content->Add(std::move(s));
  stack->add(std::unique_ptr<ui::Widget>(buildForm()));
  stack->add(std::unique_ptr<ui::Widget>(buildProfile()));
  stack->select(0);
  setMode(0);
}

// An open prompt may go with the window before or after the page: its
// handlers check the page's life rather than the page reaching for it.
AccountPage::~AccountPage() { resendTimer.stop(); }

// Builds the widgets of all three modes once; setMode then shows and hides them. The page owns
// what is added to it, and the members kept here are plain pointers into that tree. The caller
// takes ownership of the returned pointer.
ui::Widget* AccountPage::buildForm() {
  auto page = std::make_unique<Box>(Box::Vertical, 12, Box::Center);
  page->padding.top = 14;

  formCard = page->Add(std::make_unique<Panel>(26, 22, 12));
  formCard->maxWidth = kFormWidth;
  formCard->align = Box::Stretch;

  tabs = formCard->Add(std::make_unique<ui::Tabs>(std::vector<std::wstring>{L"登录", L"注册"}));
  tabs->stretch = true;
  tabs->onSelect = [this](int index) { setMode(index == 1 ? 1 : 0); };

  resetHeader = makeBox(formCard, Box::Horizontal, 8, Box::Center);
  resetHeader->Add(std::make_unique<TextView>(L"重置密码", static_cast<int>(ui::TextStyle::Subtitle), Ink::Text));
  addSpacer(resetHeader, 0, 0)->flex = 1;
  ActionButton* back = makeActionButton(resetHeader, L"返回登录", ActionButton::Ghost);
  back->height = 30;
  back->onClick = [this] { setMode(0); };

  addSpacer(formCard, 0, 2);

  emailField = addField(formCard, L"邮箱", kMaxEmailChars);

  codeRow = makeBox(formCard, Box::Horizontal, 8, Box::Center);
  codeField = addField(codeRow, L"邮箱验证码", kCodeDigits);
  codeField->flex = 1;
  // Only ASCII digits pass, the same range sixDigits accepts on submit.
  codeField->textBox->charFilter = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
  sendButton = makeActionButton(codeRow, L"获取验证码", ActionButton::Outline);
  sendButton->height = kFieldHeight;
  sendButton->minWidth = 118;
  sendButton->onClick = [this] { requestCode(); };

  passwordField = addField(formCard, L"密码", kAccountPasswordMaxChars);
  passwordField->MakePassword();
  repeatField = addField(formCard, L"确认密码", kAccountPasswordMaxChars);
  repeatField->MakePassword();

  message = formCard->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Danger));
  message->wrap = true;
  message->visible = false;

  submitButton = makeActionButton(formCard, L"登录", ActionButton::Primary);
  submitButton->height = kFieldHeight;
  submitButton->onClick = [this] { submit(); };

  forgotRow = makeBox(formCard, Box::Horizontal, 0, Box::Center);
  addSpacer(forgotRow, 0, 0)->flex = 1;
  ActionButton* forgot = makeActionButton(forgotRow, L"忘记密码？", ActionButton::Ghost);
  forgot->height = 28;
  forgot->onClick = [this] { setMode(2); };

  auto* why = page->Add(std::make_unique<TextView>(L"连接远程设备需要登录；本机被远程连接无需登录",
                                                   static_cast<int>(ui::TextStyle::Caption), Ink::Muted));
  why->wrap = true;
  why->align = 1;

  // FindHost gives null while the page is in no window; the focus then stays where it is.
  const auto focusTo = [this](TextField* f) {
    if (ui::Host* h = FindHost()) h->SetFocus(f->textBox, ui::FocusByKeyboard);
  };
  // Editing a field takes back the marks of all four, since an error such as differing passwords
  // can concern more than one. The address also decides whether the resend countdown applies, so
  // its change refreshes the send button.
  for (TextField* f : {emailField, codeField, passwordField, repeatField}) {
    f->textBox->onChange = [this, f](const std::wstring&) {
      clearMarks();
      if (f == emailField) refreshSendButton();
    };
  }
  // Enter walks down the visible fields and submits from the last: address, password when signing
  // in; address, code, password, repeat in the other modes.
  emailField->textBox->onSubmit = [this, focusTo](const std::wstring&) {
    focusTo(mode == 0 ? passwordField : codeField);
  };
  codeField->textBox->onSubmit = [this, focusTo](const std::wstring&) { focusTo(passwordField); };
  passwordField->textBox->onSubmit = [this, focusTo](const std::wstring&) {
    if (mode == 0) {
      submit();
    } else {
      focusTo(repeatField);
    }
  };
  repeatField->textBox->onSubmit = [this](const std::wstring&) { submit(); };
  return page.release();
}

// Any value but 1 or 2 means sign in. The address survives the switch, while passwords and code
// are emptied, so a person sent from sign-up to sign-in need not type the address again. It also
// clears the message, so callers that want to explain the switch must call showMessage afterwards.
void AccountPage::setMode(int value) {
  mode = value == 1 || value == 2 ? value : 0;
  const ModeTexts& t = kModes[mode];
  tabs->SetVisible(mode != 2);
  if (mode != 2) tabs->Select(mode, false);
  resetHeader->SetVisible(mode == 2);
  codeRow->SetVisible(mode != 0);
  repeatField->SetVisible(mode != 0);
  forgotRow->SetVisible(mode == 0);
  passwordField->textBox->placeholder = t.password;
  repeatField->textBox->placeholder = t.repeat;
  for (TextField* f : {passwordField, repeatField, codeField}) f->textBox->SetText(L"");
  clearMarks();
  showMessage(L"", Ink::Danger);
  // This keeps the state and only gives the submit button the caption of the new mode.
  setBusy(busy);
  // The countdown belongs to one purpose, so the button can change between waiting and ready with
  // the mode.
  refreshSendButton();
  MarkLayoutDirty();
}

void AccountPage::clearMarks() {
  for (TextField* f : {emailField, codeField, passwordField, repeatField}) setMark(f, false);
}

// `focus` is false where the field is only coloured and the caret should stay where it is.
void AccountPage::mark(TextField* field, bool focus) {
  setMark(field, true);
  if (!focus) return;
  if (ui::Host* h = FindHost()) h->SetFocus(field->textBox, ui::FocusByKeyboard);
}

void AccountPage::showMessage(const std::wstring& text, int ink) {
  message->ink = ink;
  message->setText(text);
  message->SetVisible(!text.empty());
  message->Invalidate();
}

// `busy` covers sign-in, sign-up and reset; `sending` covers the code request. Both lock the card
// through syncCardEnabled, but only `busy` changes the submit caption.
void AccountPage::setBusy(bool value) {
  busy = value;
  syncCardEnabled();
  submitButton->text = busy ? kModes[mode].submitBusy : kModes[mode].submit;
  submitButton->MarkLayoutDirty();
}

// The card is usable when neither operation runs, so the end of one cannot unlock it while the
// other is still going. Focus is released on locking, or typing could go on in a disabled field.
void AccountPage::syncCardEnabled() {
  const bool on = !busy && !sending;
  if (formCard->enabled == on) return;
  formCard->enabled = on;
  if (!on) formCard->ReleaseFocusWithin();
  formCard->Invalidate();
}

// On success `out` holds the address as is_valid_email wrote it, and that form is what gets sent
// and compared later. On failure the message and the mark are already set, so the caller just
// returns.
void AccountPage::addressCheck(std::string* out, bool* ok) {
  const std::wstring& text = emailField->textBox->text;
  *ok = is_valid_email(wide_to_utf8(text), out);
  if (*ok) return;
  // all_of is true for an empty text as well, so an empty field and one with only blanks both ask
  // for an address instead of calling it malformed.
  const bool blank = std::all_of(text.begin(), text.end(), [](wchar_t c) { return c == L' ' || c == L'\t'; });
  clearMarks();
  showMessage(blank ? L"请输入邮箱" : L"邮箱格式错误", Ink::Danger);
  mark(emailField, true);
}

// Checks the address, starts the request and locks the card until onCodeReply. The purpose follows
// the mode, and sign-in has no code at all. While the countdown for this address and purpose runs,
// the call does nothing.
void AccountPage::requestCode() {
  if (busy || sending || mode == 0 || secondsLeft() >= 1) return;
  std::string address;
  bool ok = false;
  addressCheck(&address, &ok);
  if (!ok) return;
  const AccountCodePurpose purpose = mode == 2 ? AccountCodePurpose::reset : AccountCodePurpose::register_account;
  // A missing hook and one that refuses to start look the same to the person: both show the busy
  // text and leave the form usable.
  if (!sendCode || !sendCode(address, purpose)) {
    showMessage(kAccountBusyText, Ink::Danger);
    return;
  }
  clearMarks();
  showMessage(L"", Ink::Danger);
  // Remembered until the reply, when startCountdown makes it `sentCode`. The reply has to come
  // after `sendCode` has returned: onCodeReply ignores one that finds `sending` still false.
  pendingCode = {address, purpose};
  sending = true;
  syncCardEnabled();
  refreshSendButton();
}

// Checks the fields from top to bottom and stops at the first problem, with that field marked and
// focused. The form becomes busy only once the operation has started, and onSubmitReply ends that.
void AccountPage::submit() {
  if (busy || sending) return;
  std::string address;
  bool ok = false;
  addressCheck(&address, &ok);
  if (!ok) return;
  const std::wstring& password = passwordField->textBox->text;
  bool started = false;
  if (mode == 0) {
    // Signing in asks only for a password that is not empty; the length rule applies where a new
    // password is chosen.
    if (password.empty()) {
      clearMarks();
      showMessage(L"请输入密码", Ink::Danger);
      mark(passwordField, true);
      return;
    }
    started = signIn && signIn(address, wide_to_utf8(password));
  } else {
    const auto fail = [this](TextField* f, const wchar_t* text) {
      clearMarks();
      showMessage(text, Ink::Danger);
      mark(f, true);
    };
    if (!sixDigits(trimCode(codeField->textBox->text))) return fail(codeField, L"请输入邮件里的 6 位验证码");
    // The limit is in characters, not UTF-16 units, so a password of eight emoji counts as 8
    // although its size is 16.
    const size_t chars = account_char_count(password);
    if (chars < kAccountPasswordMinChars || chars > kAccountPasswordMaxChars) {
      return fail(passwordField, L"密码需为 8–64 位");
    }
    if (repeatField->textBox->text != password) return fail(repeatField, L"两次输入的密码不一致");
    const auto& call = mode == 1 ? signUp : resetPassword;
    started = call && call(address, wide_to_utf8(codeField->textBox->text), wide_to_utf8(password));
  }
  if (!started) {
    showMessage(kAccountBusyText, Ink::Danger);
    return;
  }
  clearMarks();
  showMessage(L"", Ink::Danger);
  setBusy(true);
}

// The wait applies only to the address and purpose the last request was made for; with another
// address in the field or another mode the answer is 0 and a code can be asked for at once.
// Milliseconds are rounded up: 1 ms left gives 1, 59001 ms gives 60, so 0 means the wait is really
// over.
int64_t AccountPage::secondsLeft() {
  if (resendAt == 0 || mode == 0) return 0;
  const AccountCodePurpose want = mode == 2 ? AccountCodePurpose::reset : AccountCodePurpose::register_account;
  if (sentCode.purpose != want) return 0;
  std::string address;
  if (!is_valid_email(wide_to_utf8(emailField->textBox->text), &address) || address != sentCode.address) return 0;
  const int64_t left = resendAt - app_now_ms();
  return left <= 0 ? 0 : (left + 999) / 1000;
}

// Derives caption and state from `sending` and secondsLeft: 89 reads "89 秒后重发", 90 reads "2
// 分钟后重发". It runs on every tick and edit of the address, so an unchanged button returns before a
// new layout is asked for.
void AccountPage::refreshSendButton() {
  const int64_t left = secondsLeft();
  std::wstring text;
  if (sending) {
    text = L"正在发送…";
  } else if (left == 0) {
    text = L"获取验证码";
  } else if (left < 90) {
    text = format_text(L"%1 秒后重发", {std::to_wstring(left)});
  } else {
    text = format_text(L"%1后重发", {account_wait_text(left)});
  }
  const bool on = !sending && left == 0;
  if (text == sendButton->text && on == sendButton->enabled) return;
  sendButton->text = text;
  sendButton->enabled = on;
  sendButton->MarkLayoutDirty();
}

// Also used after a refused request, with the wait the server named. The seconds are widened
// before the multiplication, as 3,000,000 s in milliseconds would overflow an int. 0 or less means
// no wait.
void AccountPage::startCountdown(int seconds) {
  sentCode = pendingCode;
  resendAt = seconds > 0 ? app_now_ms() + static_cast<int64_t>(seconds) * 1000 : 0;
  onTick();
}

// Ends a finished countdown or sets the timer for the next tick. The time left is worked out from
// the clock each time, so late ticks do not stretch the wait. Ticking goes on while another
// address is in the field, so that returning to the first one shows the right time.
void AccountPage::onTick() {
  resendTimer.stop();
  if (resendAt > 0 && app_now_ms() >= resendAt) resendAt = 0;
  refreshSendButton();
  if (resendAt > 0) {
    // The weak pointer expires with the page, so a tick that still arrives does not reach a
    // destroyed object.
    resendTimer.start(kAccountTickMs, [this, life = std::weak_ptr<int>(life_)] {
      if (!life.expired()) onTick();
    });
  }
}

// The server version is checked for each reply before it is handed on. Replies of the form go to
// handlers that ignore them unless the matching flag is set; the other operations belong to the
// signed-in page.
void AccountPage::onAccountReply(int op, const AccountReply& reply) {
  checkServerVersion(op, reply);
  switch (op) {
    case Account::kSendCode: return onCodeReply(reply);
    case Account::kRegister:
    case Account::kSignIn:
    case Account::kResetPassword: return onSubmitReply(reply);
    case Account::kSetNickname:
    case Account::kChangePassword:
    case Account::kDeleteAccount: return onPromptReply(op, reply);
    case Account::kListLogins:
    case Account::kSignOutOthers:
    case Account::kSignOutOne: return onLoginsReply(op, reply);
    default: return;
  }
}

void AccountPage::onCodeReply(const AccountReply& reply) {
  if (!sending) return;  // nothing of ours was in flight
  // Cleared before the button is refreshed below, or its caption would still say that a code is
  // being sent.
  sending = false;
  syncCardEnabled();
  const int e = reply.error;
  if (e != kAccountOk) {
    // For these errors the server names a wait, so the button counts down as after a sent code.
    // Without a positive `retry_after` it is ready again at once.
    if ((e == kAccountTooFrequent || e == kAccountRateLimited || e == kAccountMailFailed) && reply.retry_after > 0) {
      startCountdown(reply.retry_after);
    } else {
      refreshSendButton();
    }
    // The address already has an account, so the form moves to sign-in with the address kept and
    // the password focused. setMode must come before showMessage because it empties the message.
    if (e == kAccountEmailTaken && mode == 1) {
      setMode(0);
      showMessage(account_error_text(e, reply.retry_after), Ink::Secondary);
      if (ui::Host* h = FindHost()) h->SetFocus(passwordField->textBox, ui::FocusByKeyboard);
      return;
    }
    if (e == kAccountInvalidEmail || e == kAccountNoAccount || e == kAccountResetDisabled) mark(emailField, false);
    showMessage(account_error_text(e, reply.retry_after), Ink::Danger);
    return;
  }
  // startCountdown has to run before the message is built, since it fills `sentCode`, whose
  // address the message names.
  startCountdown(reply.cooldown > 0 ? reply.cooldown : kAccountDefaultCooldownSec);
  showMessage(format_text(L"验证码已发到 %1，10 分钟内有效", {utf8_to_wide(sentCode.address)}), Ink::Success);
  if (ui::Host* h = FindHost()) h->SetFocus(codeField->textBox, ui::FocusByKeyboard);
}

// A reply that finds the form not busy is dropped, for instance one that arrives after setAccount
// has reset the form. Otherwise the card is unlocked first, so that the focus set below lands in
// an enabled field.
void AccountPage::onSubmitReply(const AccountReply& reply) {
  if (!busy) return;  // no submit of ours was in flight
  setBusy(false);
  const int e = reply.error;
  if (e == kAccountOk) return;  // setAccount follows
  if (e == kAccountInvalidEmail || e == kAccountNoAccount || e == kAccountResetDisabled) mark(emailField, false);
  if (e == kAccountWeakPassword) mark(passwordField, false);
  if (e == kAccountEmailTaken && mode == 1) {
    setMode(0);
    showMessage(account_error_text(e, reply.retry_after), Ink::Secondary);
    if (ui::Host* h = FindHost()) h->SetFocus(passwordField->textBox, ui::FocusByKeyboard);
    return;
  }
  // A wrong code is emptied, while the passwords typed with it stay, so only the code has to be
  // entered again. Wrong credentials empty the password in the same way and keep the address.
  if (e == kAccountBadCode) {
    codeField->textBox->SetText(L"");
    mark(codeField, true);
  }
  if (e == kAccountBadCredentials) {
    passwordField->textBox->SetText(L"");
    mark(passwordField, true);
  }
  showMessage(account_error_text(e, reply.retry_after), Ink::Danger);
}

// An empty address means signed out. A new nickname alone refreshes just the header; a changed
// address also resets the form and the profile state and switches the page.
void AccountPage::setAccount(const std::wstring& accountEmail, const std::wstring& accountNickname) {
  if (accountEmail == email && accountNickname == nickname) return;
  const bool changedEmail = accountEmail != email;
  const std::wstring previous = email;
  email = accountEmail;
  nickname = accountNickname;
  signedIn = !email.empty();
  refreshHeader();
  if (!changedEmail) return;
  // Dropping both flags makes a reply still on its way be ignored, and setBusy unlocks the card
  // for both.
  sending = false;
  setBusy(false);
  for (TextField* f : {passwordField, repeatField, codeField}) f->textBox->SetText(L"");
  clearProfileState();
  if (signedIn) {
    emailField->textBox->SetText(L"");
  } else {
    // After signing out the form opens in sign-in mode with the former address filled in. The
    // button is refreshed because the address changed after setMode had looked at it.
    setMode(0);
    emailField->textBox->SetText(previous);
    refreshSendButton();
  }
  stack->select(signedIn ? 1 : 0);
  MarkLayoutDirty();
}

// One line for the log, with different fields for the profile and the form. The address is masked,
// `logins=?` means the list has not been loaded, and a message counts only while it is visible.
std::string AccountPage::stateText() {
  if (signedIn) {
    std::string s = "view=profile who=" + mask_account_email(wide_to_utf8(email)) + " nickname=[" +
                    wide_to_utf8(nickname) + "] name=[" + wide_to_utf8(displayName()) + "] logins=" +
                    (loginsLoaded ? std::to_string(logins.size()) : std::string("?")) + " logins-note=[" +
                    wide_to_utf8(loginsNote->text) + "] message=[" +
                    (profileMessage->visible ? wide_to_utf8(profileMessage->text) : std::string()) + "]";
    if (oldServer) s += " old-server=1";
    if (prompt) s += " dialog=[" + (promptError && promptError->visible ? wide_to_utf8(promptError->text) : "") + "]";
    return s;
  }
  std::string shown = message->visible ? wide_to_utf8(message->text) : std::string();
  // The code message names the address: keep it out of the log in the clear.
  if (!sentCode.address.empty()) {
    const size_t at = shown.find(sentCode.address);
    if (at != std::string::npos) shown.replace(at, sentCode.address.size(), mask_account_email(sentCode.address));
  }
  return std::string("view=form mode=") + kModes[mode].word + " busy=" + (busy ? "1" : "0") + " send=[" +
         wide_to_utf8(sendButton->text) + "] submit=[" + wide_to_utf8(submitButton->text) + "] message=[" + shown +
         "]";
}

// False means the word is not this page's. `account-state` only logs and is taken in every build;
// the words that act are compiled into test builds alone.
bool AccountPage::command(const std::wstring& text) {
  if (text.rfind(L"account-", 0) != 0) return false;
  if (text == L"account-state") {
    LOG_INFO("account page: %s", stateText().c_str());
    return true;
  }
#if defined(KELVARON_TEST_BUILD)
  // The words that fill fields (passwords among them), press buttons, sign
  // out or delete are for tests only: a release build takes none of them
  // from a command line or the single-instance pipe.
  if (text == L"account-signout") {
    if (signedIn && clickable(signOutButton) && signOutButton->onClick) signOutButton->onClick();
    return true;
  }
  bool handled = false;
  // Two answers: the return value says whether the profile took the word, `handled` what to report
  // for it.
  if (profileCommand(text, &handled)) return handled;
  // While signed in the form is hidden, so its words are swallowed here without touching it.
  if (signedIn) return true;
  return formCommand(text);
#else
  return false;
#endif
}

// Each word acts on the form as a person would, and false is returned for an unknown one. `rest`
// matches a prefix and hands back what follows: `account-mode:reset` gives "reset" and so mode 2,
// and any unknown mode name gives sign-in.
bool AccountPage::formCommand(const std::wstring& text) {
  const auto rest = [&text](const wchar_t* prefix, std::wstring* out) {
    const std::wstring p(prefix);
    if (text.compare(0, p.size(), p) != 0) return false;
    *out = text.substr(p.size());
    return true;
  };
  std::wstring value;
  if (rest(L"account-mode:", &value)) {
    setMode(value == L"signup" ? 1 : value == L"reset" ? 2 : 0);
    return true;
  }
  if (text == L"account-send-code") {
    // A button that is hidden or not reachable is not pressed, yet the word still counts as
    // handled.
    if (clickable(sendButton)) sendButton->onClick();
    return true;
  }
  if (text == L"account-submit") {
    if (clickable(submitButton)) submitButton->onClick();
    return true;
  }
  if (rest(L"account-email:", &value)) {
    emailField->textBox->SetText(value);
    // The send button depends on the address, so it is brought up to date here after the text is
    // set by code.
    refreshSendButton();
    return true;
  }
  for (auto [prefix, field] : {std::pair<const wchar_t*, TextField*>{L"account-code:", codeField},
                               {L"account-password:", passwordField},
                               {L"account-repeat:", repeatField}}) {
    if (rest(prefix, &value)) {
      field->textBox->SetText(value);
      return true;
    }
  }
  return false;
}

}  // namespace kelvaron
