// The account page's profile: the header, the old-server rule, the three
// prompts (nickname, password change, deletion) and the list of signed-in
// devices with its sign-outs.
#include <windows.h>

#include <algorithm>

#include "app/kit/AppIcon.h"
#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/Ink.h"
#include "app/kit/Prompts.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/pages/AccountPage.h"
#include "app/shell/TextFormat.h"
#include "core/api/AccountText.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/account/Account.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/Dialog.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

// Builds the signed-in view of the account page and turns user actions into account operations. An
// action starts through an installed callback that only reports whether the operation began; the
// outcome arrives later as a reply, matched to the open prompt by operation number or to the
// device list by what was left pending. The prompts share one dialog slot and one set of state
// members, which the dialog's close handler resets. The device requests share one busy switch and
// one note line. Text commands drive the same prompts and requests as the buttons, so the same
// checks apply to both.
constexpr size_t kNicknameFieldChars = 48;
constexpr char kAdminLabel[] = "admin-ui";
// Dates past this are not shown (the year 9999 ends here).
constexpr int64_t kLastDateSec = 253402300799;

// An action row: a title over a wrapping text, and an outlined button.
ActionButton* addActionRow(ui::Widget* parent, const std::wstring& title, const std::wstring& text,
                           const std::wstring& button, TextView** textOut) {
  Box* row = makeBox(parent, Box::Horizontal, 12, Box::Center);
  Box* column = makeBox(row, Box::Vertical, 2, Box::Stretch);
  column->flex = 1;
  column->Add(std::make_unique<TextView>(title, static_cast<int>(ui::TextStyle::Label), Ink::Text));
  TextView* para = addParagraph(column, text);
  // Callers that never rewrite the text pass null; the device row keeps the pointer because its
  // text doubles as a status line.
  if (textOut) *textOut = para;
  ActionButton* b = makeActionButton(row, button, ActionButton::Outline);
  b->height = 30;
  return b;
}

// Turns a time in seconds into a day text by way of milliseconds. Zero, negative and too-late
// values give an empty string, which callers take as "leave the date out".
std::wstring dayText(int64_t seconds) {
  if (seconds <= 0 || seconds > kLastDateSec) return {};
  return format_day(static_cast<uint64_t>(seconds) * 1000);
}

// "%XX" sequences of a command word back to their bytes; any other "%" stays.
std::wstring percent_decode_text(const std::wstring& text) {
  // Decoding runs on UTF-8 bytes, so a character escaped as several "%XX" groups is put together
  // again by the final conversion. The result is not scanned twice: "%253A" becomes "%3A", not
  // ":".
  const std::string in = wide_to_utf8(text);
  std::string out;
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    // Both digits must exist and be hexadecimal. For "%3A" at the very end, i + 2 is the last
    // index and still passes; "%3" at the end fails and is copied as it stands.
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return utf8_to_wide(out);
}

// Changes colour and text together but leaves visibility alone; callers whose view can be hidden
// switch that themselves.
void setInk(TextView* view, const std::wstring& text, int ink) {
  view->ink = ink;
  view->setText(text);
  view->Invalidate();
}

}  // namespace

std::wstring account_avatar_letter(const std::wstring& name) {
  if (name.empty()) return {};
  // A high surrogate followed by a low one is a single character stored in two units, so both are
  // returned, without upper-casing. Cutting after one unit would leave half a character.
  if (name.size() >= 2 && name[0] >= 0xD800 && name[0] <= 0xDBFF && name[1] >= 0xDC00 && name[1] <= 0xDFFF) {
    return name.substr(0, 2);
  }
  wchar_t c = name[0];
  CharUpperBuffW(&c, 1);
  return std::wstring(1, c);
}

// Creates the widget tree once and keeps raw pointers to the parts that later change. The tree
// owns those widgets; the returned root is released from its unique_ptr, so the caller has to take
// ownership. Rows that depend on state start hidden and are shown by showLogins, applyOldServer or
// showProfileMessage.
ui::Widget* AccountPage::buildProfile() {
  auto page = std::make_unique<Box>(Box::Vertical, 12, Box::Stretch);

  Panel* header = page->Add(std::make_unique<Panel>(20, 18, 12));
  Box* who = makeBox(header, Box::Horizontal, 14, Box::Center);
  avatar = makeAvatar(who, 48);
  Box* names = makeBox(who, Box::Vertical, 3, Box::Stretch);
  names->flex = 1;
  nameView = names->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Subtitle), Ink::Text));
  emailView = names->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
  nicknameButton = who->Add(std::make_unique<ActionButton>(L"修改昵称", ActionButton::Outline, Icon::Pencil, kNoIcon));
  nicknameButton->height = 32;
  nicknameButton->onClick = [this] { askNickname(); };
  profileMessage = addParagraph(header, L"");
  profileMessage->visible = false;
  oldServerNote = addParagraph(header, L"服务器版本过低，暂不支持账号管理");
  oldServerNote->visible = false;

  securityCard = page->Add(std::make_unique<Panel>(20, 18, 12));
  addSection(securityCard, L"账号安全");
  addActionRow(securityCard, L"登录密码", L"修改后，其他设备将退出登录", L"修改密码", nullptr)->onClick = [this] {
    askChangePassword();
  };
  securityCard->Add(std::make_unique<Divider>());
  viewButton = addActionRow(securityCard, L"登录设备", L"查看已登录此账号的设备", L"查看", &loginsNote);
  // The callback member is read at click time, so it may be installed after the page has been
  // built.
  viewButton->onClick = [this] { runLoginsRequest(listLogins, L"正在加载…"); };
  loginsList = makeBox(securityCard, Box::Vertical, 2, Box::Stretch);
  loginsList->visible = false;
  othersRow = makeBox(securityCard, Box::Horizontal, 0, Box::Center);
  othersRow->visible = false;
  addSpacer(othersRow, 0, 0)->flex = 1;
  ActionButton* others = makeActionButton(othersRow, L"退出其他设备", ActionButton::Outline);
  others->height = 30;
  others->onClick = [this] {
    confirmDanger(this, L"退出其他设备", L"除本机外，其他设备将退出登录", L"全部退出",
                  [this, life = std::weak_ptr<int>(life_)] {
                    if (!life.expired()) runLoginsRequest(signOutOthers, L"正在退出…");
                  });
  };

  Panel* out = page->Add(std::make_unique<Panel>(20, 14, 8));
  Box* outRow = makeBox(out, Box::Horizontal, 12, Box::Center);
  addParagraph(outRow, L"退出后，本机仍可被远程连接，但无法连接远程设备")->flex = 1;
  signOutButton = outRow->Add(std::make_unique<ActionButton>(L"退出登录", ActionButton::Outline, Icon::LogOut, kNoIcon));
  signOutButton->onClick = [this] {
    // Nothing on the page changes here; signing out is left entirely to the callback.
    if (signOut) signOut();
  };

  deleteRow = makeBox(page.get(), Box::Horizontal, 0, Box::Center);
  addSpacer(deleteRow, 0, 0)->flex = 1;
  ActionButton* del = makeActionButton(deleteRow, L"注销账号", ActionButton::Ghost);
  del->height = 28;
  del->onClick = [this] { askDeleteAccount(); };
  return page.release();
}

// Falls back to the part of the e-mail before the first "@". With no "@", find returns npos and
// substr yields the whole text; with no e-mail either, the name is empty and so is the avatar
// letter.
std::wstring AccountPage::displayName() const {
  if (!nickname.empty()) return nickname;
  return email.substr(0, email.find(L'@'));
}

// Copies the nickname and e-mail members into the widgets. Call it after either changes, since
// nothing observes them.
void AccountPage::refreshHeader() {
  const std::wstring name = displayName();
  nameView->setText(name);
  nameView->tooltip = name;
  emailView->setText(email);
  emailView->tooltip = email;
  avatar->text = account_avatar_letter(name);
  avatar->Invalidate();
}

// Works out from a reply whether the server lacks the profile features. An unsupported error means
// old; other errors and code-sending replies prove nothing and keep the current verdict; a success
// in the kRegister to kCheck range is judged by the presence of a nickname; any other success
// proves the features exist. The range test relies on the numeric order of the operation values.
void AccountPage::checkServerVersion(int op, const AccountReply& reply) {
  bool old = oldServer;
  if (reply.error == kAccountUnsupported) {
    old = true;
  } else if (reply.error != kAccountOk || op == Account::kSendCode) {
    return;
  } else if (op >= Account::kRegister && op <= Account::kCheck) {
    // A server with the profile API names the nickname in every account reply.
    old = !reply.has_nickname;
  } else {
    old = false;
  }
  // Without a change of verdict nothing is touched, so ordinary replies do not close an open
  // prompt or drop the device list.
  if (old == oldServer) return;
  oldServer = old;
  if (oldServer) {
    // The features are about to be hidden, so whatever belongs to them goes first: the open
    // prompt, the loaded devices and the busy state, which would otherwise reappear if the server
    // is later found to be new.
    closePrompt();
    logins.clear();
    loginsLoaded = false;
    setLoginsBusy(false);
    showLogins();
  }
  applyOldServer();
}

// Swaps the management widgets for the note about the old server. The sign-out panel is not
// included and stays available.
void AccountPage::applyOldServer() {
  nicknameButton->SetVisible(!oldServer);
  securityCard->SetVisible(!oldServer);
  deleteRow->SetVisible(!oldServer);
  oldServerNote->SetVisible(oldServer);
}

void AccountPage::showProfileMessage(const std::wstring& text, int ink) {
  // A reply can arrive after the account was signed out, for example following a deletion; its
  // text then goes to the form's message line instead of the profile's.
  TextView* target = signedIn ? profileMessage : message;
  setInk(target, text, ink);
  target->SetVisible(!text.empty());
}

// Gate for text commands, which can arrive in any state; each refusal is logged with its reason.
bool AccountPage::profileAllowed() {
  if (!signedIn) {
    LOG_WARN("account page: that command needs a signed-in account");
    return false;
  }
  if (oldServer) {
    LOG_WARN("account page: the server is an older version without that feature");
    return false;
  }
  return true;
}

// Shows a dialog around the given fields and keeps it open while its operation runs. `check`
// validates the input and starts the operation: an empty return means started, any other text is
// shown as the refusal. `fields` must point into `content`, and their order matters to
// onPromptReply and profileCommand. If there is no host, no signed-in account or an old server,
// nothing opens and the content is discarded.
void AccountPage::openPrompt(int op, const std::wstring& title, const std::wstring& text,
                             const std::wstring& okText, bool destructive, std::unique_ptr<Box> content,
                             std::vector<TextField*> fields, std::function<std::wstring()> check) {
  ui::Host* h = FindHost();
  if (!h || !signedIn || oldServer) return;
  // The previous prompt is closed before any new state is written, because its close handler
  // clears the same members.
  closePrompt();
  showProfileMessage(L"", Ink::Secondary);
  for (TextField* f : fields) {
    f->textBox->onChange = [f](const std::wstring&) {
      // Editing a field removes its error mark; without a mark there is nothing to repaint.
      if (!f->textBox->error) return;
      f->textBox->error = false;
      f->textBox->Invalidate();
    };
  }
  promptError = content->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Danger));
  promptError->wrap = true;
  promptError->visible = false;
  promptFields = fields;
  promptOp = op;
  promptBusy = false;
  promptDone = false;

  ui::DialogOptions o;
  o.title = title;
  o.message = text;
  o.okText = okText;
  o.cancelText = L"取消";
  o.danger = destructive;
  o.content = std::move(content);
  auto life = std::weak_ptr<int>(life_);
  // Runs for the OK button and for Close(true). Returning true lets the dialog close, false keeps
  // it open. It closes when the page is gone or success was recorded in promptDone; while an
  // operation is running, further presses are ignored.
  o.onOk = [this, life, check = std::move(check)] {
    if (life.expired()) return true;
    if (promptDone) return true;
    if (promptBusy) return false;
    for (TextField* f : promptFields) {
      f->textBox->error = false;
      f->textBox->Invalidate();
    }
    // Set before check() starts the operation, because onPromptReply accepts a reply as belonging
    // to this prompt only while promptBusy is set.
    promptBusy = true;
    const std::wstring refusal = check();
    // The prompt may have been closed while check() ran; promptError and the fields are then no
    // longer usable.
    if (!prompt) return false;
    if (!refusal.empty()) {
      promptBusy = false;
      setInk(promptError, refusal, Ink::Danger);
      promptError->SetVisible(true);
    } else {
      // The fields stay locked until a failure reply enables them again; a success closes the
      // dialog.
      for (TextField* f : promptFields) f->enabled = false;
      setInk(promptError, L"请稍候…", Ink::Secondary);
      promptError->SetVisible(true);
    }
    return false;
  };
  // Runs however the dialog closes. The fields and the error view go away with the dialog, so the
  // pointers to them are dropped here. Closing during an operation does not cancel it: the later
  // reply finds no prompt and is reported on the page alone.
  o.onClose = [this, life](bool) {
    if (life.expired()) return;
    prompt = nullptr;
    promptOp = -1;
    promptBusy = false;
    promptDone = false;
    promptError = nullptr;
    promptFields.clear();
  };
  prompt = h->ShowDialog(std::move(o));
  if (prompt && !fields.empty()) {
    h->SetFocus(fields.front()->textBox, ui::FocusByKeyboard);
    fields.front()->textBox->SelectAll();
  }
}

// Closes as cancelled. The remaining prompt members are reset by the dialog's close handler.
void AccountPage::closePrompt() {
  if (prompt) prompt->Close(false);
  prompt = nullptr;
}

// Acts like pressing OK, so the prompt's checks still run. The result says that a prompt was open,
// not that its input was accepted.
bool AccountPage::acceptPrompt() {
  if (!prompt) return false;
  prompt->Close(true);
  return true;
}

namespace {

// Marks the field, focuses it and returns the text: a prompt check's refusal.
std::wstring refuse(TextField* f, const std::wstring& text) {
  f->textBox->error = true;
  f->textBox->Invalidate();
  if (ui::Host* h = f->FindHost()) h->SetFocus(f->textBox, ui::FocusByKeyboard);
  return text;
}

TextField* addPromptField(Box* content, const std::wstring& placeholder, size_t maxChars, bool password) {
  TextField* f = makeTextField(content, placeholder);
  f->textBox->maxLength = maxChars;
  if (password) f->MakePassword();
  return f;
}

}  // namespace

void AccountPage::askNickname() {
  auto content = std::make_unique<Box>(Box::Vertical, 10, Box::Stretch);
  TextField* field = addPromptField(content.get(), L"昵称", kNicknameFieldChars, false);
  // The field limit counts UTF-16 units, not characters: 24 characters made of surrogate pairs
  // fill all 48 units. The character limit itself is checked on OK.
  field->textBox->SetText(cutToUnits(nickname, kNicknameFieldChars));
  openPrompt(Account::kSetNickname, L"修改昵称", L"最多 24 字，留空则显示邮箱前缀", L"保存", false, std::move(content),
             {field}, [this, field] {
               std::string cleaned;
               size_t chars = 0;
               if (!check_nickname(wide_to_utf8(field->textBox->text), &cleaned, &chars) || chars > kMaxNicknameChars) {
                 return refuse(field, account_error_text(kAccountInvalidNickname, 0));
               }
               // Sends the cleaned name rather than the typed text. A missing callback and one
               // that refuses to start both give the busy text.
               return setNickname && setNickname(cleaned) ? std::wstring() : std::wstring(kAccountBusyText);
             });
}

void AccountPage::askChangePassword() {
  auto content = std::make_unique<Box>(Box::Vertical, 10, Box::Stretch);
  TextField* current = addPromptField(content.get(), L"当前密码", kAccountPasswordMaxChars, true);
  TextField* next = addPromptField(content.get(), L"新密码（8–64 位）", kAccountPasswordMaxChars, true);
  TextField* repeat = addPromptField(content.get(), L"确认新密码", kAccountPasswordMaxChars, true);
  openPrompt(Account::kChangePassword, L"修改密码", L"修改后，其他设备将退出登录", L"修改", false, std::move(content),
             {current, next, repeat}, [this, current, next, repeat] {
               const std::wstring& pw = next->textBox->text;
               if (current->textBox->text.empty()) return refuse(current, L"请输入当前密码");
               // Counts a surrogate pair as one character, so length is judged as the user sees
               // it: 7 characters are refused, 8 and 64 pass, 65 are refused. The current password
               // is just checked for being non-empty; whether it is right comes back in the reply.
               const size_t chars = account_char_count(pw);
               if (chars < kAccountPasswordMinChars || chars > kAccountPasswordMaxChars) {
                 return refuse(next, L"新密码需为 8–64 位");
               }
               if (repeat->textBox->text != pw) return refuse(repeat, L"两次输入的新密码不一致");
               return changePassword && changePassword(wide_to_utf8(current->textBox->text), wide_to_utf8(pw))
                          ? std::wstring()
                          : std::wstring(kAccountBusyText);
             });
}

void AccountPage::askDeleteAccount() {
  auto content = std::make_unique<Box>(Box::Vertical, 10, Box::Stretch);
  TextField* field = addPromptField(content.get(), L"输入密码确认", kAccountPasswordMaxChars, true);
  openPrompt(Account::kDeleteAccount, L"注销账号",
             format_text(L"账号 %1 将被永久删除，无法恢复。本机仍可被远程连接", {email}), L"注销账号", true,
             std::move(content), {field}, [this, field] {
               // Asks for no more than a non-empty password; a wrong one comes back as a reply and
               // is shown in the still open prompt.
               if (field->textBox->text.empty()) return refuse(field, L"请输入密码");
               return deleteAccount && deleteAccount(wide_to_utf8(field->textBox->text))
                          ? std::wstring()
                          : std::wstring(kAccountBusyText);
             });
}

// Reports the outcome on the page in every case and, if the prompt that started the operation is
// still open, in that prompt too. A failure unlocks the prompt for another try, a success closes
// it. The nickname and e-mail members are not changed here.
void AccountPage::onPromptReply(int op, const AccountReply& reply) {
  if (reply.error == kAccountUnsupported) return;  // the old-server rule has handled it
  // All three must hold: a prompt of the same kind opened again after the first was closed has not
  // started anything yet, so an earlier reply must not unlock or close it.
  const bool ours = prompt && promptBusy && promptOp == op;
  const wchar_t* success = op == Account::kSetNickname    ? L"昵称已保存"
                           : op == Account::kChangePassword ? L"密码已修改，其他设备已退出登录"
                                                            : L"账号已注销";
  const wchar_t* failure = op == Account::kSetNickname    ? L"昵称修改失败"
                           : op == Account::kChangePassword ? L"密码修改失败"
                                                            : L"注销失败";
  if (reply.error != kAccountOk) {
    const std::wstring why = account_error_text(reply.error, reply.retry_after);
    showProfileMessage(format_text(L"%1：%2", {failure, why}), Ink::Danger);
    if (!ours) return;
    promptBusy = false;
    for (TextField* f : promptFields) f->enabled = true;
    setInk(promptError, why, Ink::Danger);
    promptError->SetVisible(true);
    if (promptFields.empty()) return;
    // A weak password concerns the new one, the second field of the change prompt. Everything else
    // points at the first field, as does a prompt with a single field.
    TextField* target =
        reply.error == kAccountWeakPassword && promptFields.size() >= 2 ? promptFields[1] : promptFields[0];
    if (reply.error == kAccountWrongPassword) target->textBox->SetText(L"");
    if (reply.error == kAccountWeakPassword || reply.error == kAccountInvalidNickname ||
        reply.error == kAccountWrongPassword) {
      target->textBox->error = true;
      target->textBox->Invalidate();
    }
    if (ui::Host* h = FindHost()) h->SetFocus(target->textBox, ui::FocusByKeyboard);
    return;
  }
  if (ours) {
    // Must come before Close(true), whose OK handler would otherwise see promptBusy and refuse to
    // close.
    promptDone = true;
    prompt->Close(true);
  }
  showProfileMessage(success, Ink::Success);
  if (op == Account::kChangePassword) {
    // A password change signs the other devices out, so they are dropped from the local list
    // without loading it again.
    logins.erase(std::remove_if(logins.begin(), logins.end(), [](const AccountLogin& l) { return !l.current; }),
                 logins.end());
    showLogins();
  }
}

void AccountPage::setLoginsBusy(bool value) {
  // The casts give the list one common element type, which the range loop needs to deduce it.
  for (ui::Widget* w : {static_cast<ui::Widget*>(viewButton), static_cast<ui::Widget*>(loginsList),
                        static_cast<ui::Widget*>(othersRow)}) {
    w->enabled = !value;
    w->Invalidate();
  }
}

// Starts a device request and locks the device controls until onLoginsReply unlocks them. If the
// request does not start, no reply will follow, so the controls stay as they are and the note
// turns into the busy text.
void AccountPage::runLoginsRequest(const std::function<bool()>& request, const std::wstring& note) {
  if (!signedIn || oldServer) return;
  if (request && request()) {
    setLoginsBusy(true);
    setInk(loginsNote, note, Ink::Secondary);
  } else {
    setInk(loginsNote, kAccountBusyText, Ink::Danger);
  }
}

void AccountPage::signOutOne(int64_t id) {
  runLoginsRequest(
      [this, id] {
        if (!signOutLogin || !signOutLogin(id)) return false;
        // Remembered because the reply handler needs the id to find the row. It is stored after a
        // successful start, so a refused attempt cannot replace the id of one still running.
        pendingSignOut = id;
        return true;
      },
      L"正在退出…");
}

void AccountPage::onLoginsReply(int op, const AccountReply& reply) {
  // Comes first so that failures unlock the controls as well.
  setLoginsBusy(false);
  if (reply.error != kAccountOk) {
    const std::wstring text = format_text(
        L"%1：%2", {op == Account::kListLogins ? L"加载失败" : L"退出失败", account_error_text(reply.error, reply.retry_after)});
    if (signedIn) {
      setInk(loginsNote, text, Ink::Danger);
    } else {
      showProfileMessage(text, Ink::Danger);
    }
    return;
  }
  if (op == Account::kListLogins) {
    logins = reply.logins;
    // Puts this device at the top and keeps the others in the order they were received.
    std::stable_partition(logins.begin(), logins.end(), [](const AccountLogin& l) { return l.current; });
    loginsLoaded = true;
  } else if (op == Account::kSignOutOthers) {
    logins.erase(std::remove_if(logins.begin(), logins.end(), [](const AccountLogin& l) { return !l.current; }),
                 logins.end());
    showLogins();
    // showLogins writes its own summary into the note, so the success text has to follow it, and
    // the early return avoids a second rebuild.
    setInk(loginsNote, L"其他设备已退出登录", Ink::Success);
    return;
  } else {
    const int64_t id = pendingSignOut;
    // Removes whatever carries the pending id; if the list no longer holds it, nothing changes.
    logins.erase(std::remove_if(logins.begin(), logins.end(), [id](const AccountLogin& l) { return l.id == id; }),
                 logins.end());
  }
  showLogins();
}

// Rebuilds the rows from `logins` and derives the visibility, button caption and note from it.
// Call it after every change to `logins` or `loginsLoaded`; it overwrites any earlier note.
void AccountPage::showLogins() {
  loginsList->ClearChildren();
  bool others = false;
  for (const AccountLogin& entry : logins) {
    const bool admin = entry.label == kAdminLabel;
    Box* row = makeBox(loginsList, Box::Horizontal, 10, Box::Center);
    row->minHeight = 44;
    makeIconTile(row, admin ? Icon::Window : Icon::Monitor, 30);
    Box* column = makeBox(row, Box::Vertical, 1, Box::Stretch);
    column->flex = 1;
    const std::wstring title =
        admin ? L"管理后台（浏览器）" : entry.label.empty() ? L"未知设备" : utf8_to_wide(entry.label);
    column->Add(std::make_unique<TextView>(title, static_cast<int>(ui::TextStyle::Body), Ink::Text))->tooltip = title;
    std::wstring detail = utf8_to_wide(entry.ip);
    const std::wstring used = dayText(entry.last_used_at);
    // The separator appears only when an address precedes the date; with neither, the line stays
    // empty.
    if (!used.empty()) detail += (detail.empty() ? L"最近使用 " : L" · 最近使用 ") + used;
    TextView* line =
        column->Add(std::make_unique<TextView>(detail, static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
    const std::wstring since = dayText(entry.created_at);
    if (!since.empty()) line->tooltip = format_text(L"登录时间：%1", {since});
    if (entry.current) {
      row->Add(std::make_unique<Pill>(L"本机", Pill::Success, true));
    } else {
      others = true;
      ActionButton* out = makeActionButton(row, L"退出", ActionButton::Ghost);
      out->height = 28;
      // The id is copied because `entry` refers into `logins`, which later replies change.
      out->onClick = [this, id = entry.id] { signOutOne(id); };
    }
  }
  loginsList->SetVisible(!logins.empty());
  othersRow->SetVisible(others);
  viewButton->text = loginsLoaded ? L"刷新" : L"查看";
  viewButton->MarkLayoutDirty();
  std::wstring note = L"查看已登录此账号的设备";
  // The count includes this device: one current and two others read as 3. A loaded list without
  // others gives the "this device only" text, even when it is empty.
  if (loginsLoaded) note = others ? format_text(L"%1 台设备已登录", {std::to_wstring(logins.size())}) : L"仅本机已登录";
  setInk(loginsNote, note, Ink::Secondary);
  MarkLayoutDirty();
}

// Returns the profile to its state before anything was loaded. The flags are cleared before
// showLogins so that the button and note fall back to their first texts. The old-server verdict is
// kept.
void AccountPage::clearProfileState() {
  closePrompt();
  logins.clear();
  loginsLoaded = false;
  pendingSignOut = 0;
  setLoginsBusy(false);
  showLogins();
  // Written directly because showProfileMessage picks its target by signedIn and could clear the
  // form's line instead.
  setInk(profileMessage, L"", Ink::Secondary);
  profileMessage->SetVisible(false);
}

// Recognises the profile's text commands. An unknown text returns false and leaves `handled`
// untouched; a known one counts as handled even when it is refused. Commands with a value open the
// matching prompt, fill it and press OK, so they pass the same checks as typed input.
bool AccountPage::profileCommand(const std::wstring& text, bool* handled) {
  static const wchar_t* const kWords[] = {L"account-nickname:", L"account-change-password:", L"account-delete:"};
  const bool prefixed = std::any_of(std::begin(kWords), std::end(kWords), [&text](const wchar_t* w) {
    return text.rfind(w, 0) == 0;
  });
  if (!prefixed && text != L"account-logins" && text != L"account-signout-others") return false;
  *handled = true;
  if (!profileAllowed()) return true;
  if (text == L"account-logins") {
    runLoginsRequest(listLogins, L"正在加载…");
    return true;
  }
  if (text == L"account-signout-others") {
    runLoginsRequest(signOutOthers, L"正在退出…");
    return true;
  }
  // Cuts at the first colon alone, so a nickname or password given after it may contain more of
  // them.
  const std::wstring value = text.substr(text.find(L':') + 1);
  if (text.rfind(L"account-nickname:", 0) == 0) {
    askNickname();
    // The prompt may not have opened; the size check keeps the value from being written to a field
    // that does not exist.
    if (promptFields.size() == 1) promptFields[0]->textBox->SetText(value);
  } else if (text.rfind(L"account-delete:", 0) == 0) {
    askDeleteAccount();
    if (promptFields.size() == 1) promptFields[0]->textBox->SetText(value);
  } else {
    // Both passwords come percent-encoded ("%3A" for ":", "%25" for "%"), so
    // that a password holding ":" is not cut at the separator.
    const size_t colon = value.find(L':');
    // For "a%3Ab:newpass12" the split comes first and gives "a%3Ab" and "newpass12"; decoding then
    // turns the first into "a:b". Decoding before the split would cut the password in two.
    const std::wstring current = percent_decode_text(value.substr(0, colon));
    // Without a separator the new password is empty, which the length check in the prompt refuses.
    const std::wstring next = colon == std::wstring::npos ? std::wstring() : percent_decode_text(value.substr(colon + 1));
    askChangePassword();
    if (promptFields.size() == 3) {
      promptFields[0]->textBox->SetText(current);
      promptFields[1]->textBox->SetText(next);
      // The command names the new password once, so it also fills the confirmation to satisfy the
      // equality check.
      promptFields[2]->textBox->SetText(next);
    }
  }
  acceptPrompt();
  return true;
}

}  // namespace kelvaron
