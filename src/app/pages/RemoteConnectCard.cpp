// The remote page's connect card: the device code and password of another
// computer, the session mode, recent targets, the saved-password hint, the
// invitation banner, the sign-in face and the status line.
#include <algorithm>

#include "app/kit/Buttons.h"
#include "app/kit/Page.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/pages/RemotePage.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "core/store/DevicePrefs.h"
#include "ui/controls/Tabs.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/TextStyles.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr int kCodeStyleDigits = static_cast<int>(ui::TextStyle::Heading);
constexpr int kCodeStyleName = static_cast<int>(ui::TextStyle::Subtitle);
constexpr int kCodeStyleLong = static_cast<int>(ui::TextStyle::Body);
// The longest name, in characters, that still gets the larger name style; see connectCodeStyle.
constexpr size_t kShortNameCharacters = 12;

// Counts a surrogate pair as one character, so a name with rare characters or emoji is not taken
// for longer than it looks. A text of one pair and two plain letters has four units and counts as
// 3. A lone surrogate counts as one.
size_t characterCount(const std::wstring& text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    }
    ++n;
  }
  return n;
}

struct StatusLook {
  Icon icon;
  int ink;
};

// Tone 1, the neutral one, has no case of its own and takes the default look, as does any unknown
// tone. The idle line, tone 1 without text, is handled by setSessionStatus before it gets here.
StatusLook statusLook(int tone) {
  switch (tone) {
    case 0: return {Icon::CheckCircle, Ink::Success};
    case 2: return {Icon::AlertTriangle, Ink::Warning};
    case 3: return {Icon::XCircle, Ink::Danger};
    case 4: return {Icon::Info, Ink::Accent};
    default: return {Icon::Info, Ink::Secondary};
  }
}

}  // namespace

// Chooses the text size by content: "123 456 789" gets the digits style, "Office PC" with 9
// characters the name style, and a text of 13 or more characters with a letter in it the small
// one. all_of is true for an empty range, so an empty field also takes the digits style.
int connectCodeStyle(const std::wstring& text) {
  const std::wstring trimmed = trim_blanks(text);
  const bool codeLike = std::all_of(trimmed.begin(), trimmed.end(),
                                    [](wchar_t c) { return (c >= L'0' && c <= L'9') || c == L' ' || c == L'-'; });
  if (codeLike) return kCodeStyleDigits;
  return characterCount(trimmed) <= kShortNameCharacters ? kCodeStyleName : kCodeStyleLong;
}

// Builds both faces of the card, the sign-in box and the form, with the sign-in box hidden;
// setSignInFace swaps them later. The members set here are plain pointers to widgets owned by the
// card's tree, so the other methods of this card may run only once it is built and while it lives.
std::unique_ptr<ui::Widget> RemotePage::buildConnectCard() {
  auto card = std::make_unique<Panel>(20, 17, 0);
  Box* heading = addSection(card.get(), utf8_to_wide("控制远程设备"));
  headerHint = heading->Add(
      std::make_unique<TextView>(utf8_to_wide("设备代码"), static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
  headerHint->tooltip = utf8_to_wide("9 位设备代码");

  Box* signIn = makeBox(card.get(), Box::Vertical, 14, Box::Center);
  signInBox = signIn;
  signIn->flex = 1;
  signIn->visible = false;
  // This flexible spacer and its twin below the button share the spare height, which keeps the
  // text and button in the middle.
  addSpacer(signIn, 0, 0)->flex = 1;
  signInText = signIn->Add(std::make_unique<TextView>(utf8_to_wide("连接远程设备需要登录"),
                                                      static_cast<int>(ui::TextStyle::Body), Ink::Secondary));
  signInText->wrap = true;
  signInText->align = 1;
  signInButton = makeActionButton(signIn, utf8_to_wide("登录"), ActionButton::Primary);
  signInButton->height = 38;
  signInButton->minWidth = 120;
  signInButton->onClick = [this] {
    if (onSignIn) onSignIn();
  };
  addSpacer(signIn, 0, 0)->flex = 1;

  Box* body = makeBox(card.get(), Box::Vertical, 0, Box::Stretch);
  form = body;
  addSpacer(body, 0, 14);
  codeField = body->Add(std::make_unique<TextField>(L"000 000 000", L""));
  codeField->setHeight(48);
  codeField->inset = 5;
  // Starts from the codeStyle member, so that the first applyCodeStyle compares against the style
  // really in use.
  codeField->textBox->textStyle = static_cast<ui::TextStyle>(codeStyle);
  codeField->textBox->maxLength = kCodeFieldUnits;
  recentsTool = codeField->addTool(Icon::ChevronDown);
  recentsTool->tooltip = utf8_to_wide("最近连接");
  recentsTool->onClick = [this] { popupRecents(); };
  connectButton = codeField->Add(
      std::make_unique<ActionButton>(utf8_to_wide("连接"), ActionButton::Primary, kNoIcon, Icon::ArrowRight));
  connectButton->height = 38;
  connectButton->minWidth = 88;
  connectButton->onClick = [this] { submit(); };
  codeField->trailing = connectButton;
  codeField->textBox->onChange = [this](const std::wstring&) { applyCodeStyle(); };
  codeField->textBox->onSubmit = [this](const std::wstring&) { submit(); };

  addSpacer(body, 0, 10);
  passwordField = body->Add(std::make_unique<TextField>(utf8_to_wide("连接密码（选填）"), L""));
  passwordField->setHeight(42);
  passwordField->textBox->maxLength = kPasswordFieldUnits;
  passwordField->MakePassword();
  passwordField->textBox->onSubmit = [this](const std::wstring&) { submit(); };

  addSpacer(body, 0, 8);
  rememberBox = body->Add(std::make_unique<ui::CheckBox>(utf8_to_wide("记住密码"), false));
  rememberBox->tooltip = utf8_to_wide("密码加密保存在本机");
  rememberBox->onChanged = [this](bool on) {
    if (onRememberPassword) onRememberPassword(on);
  };
  addSpacer(body, 0, 10);
  modeTabs = body->Add(std::make_unique<ui::Tabs>(
      std::vector<std::wstring>{utf8_to_wide("远程控制"), utf8_to_wide("文件传输"), utf8_to_wide("仅观看")}));
  addSpacer(body, 0, 12);

  Box* banner = makeBox(body, Box::Horizontal, 8, Box::Center);
  inviteBanner = banner;
  banner->padding.bottom = 8;
  banner->visible = false;
  makeIconView(banner, Icon::Link, 15, Ink::Accent);
  inviteText = banner->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Text));
  inviteText->wrap = true;
  inviteText->flex = 1;
  ActionButton* accept = makeActionButton(banner, utf8_to_wide("连接"), ActionButton::Tinted);
  accept->height = 28;
  // Both answers go out through onInviteAnswer and leave the banner as it is; it disappears when
  // showInvite is called with an empty code.
  accept->onClick = [this] {
    if (onInviteAnswer) onInviteAnswer(true);
  };
  IconTool* dismiss = banner->Add(std::make_unique<IconTool>(Icon::Close, IconTool::Toolbar, 24));
  dismiss->iconSize = 13;
  dismiss->tooltip = utf8_to_wide("忽略");
  dismiss->onClick = [this] {
    if (onInviteAnswer) onInviteAnswer(false);
  };

  Box* statusRow = makeBox(body, Box::Horizontal, 8, Box::Start);
  statusIcon = makeIconView(statusRow, Icon::Info, 15, Ink::Accent);
  statusText = statusRow->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
  statusText->wrap = true;
  statusText->flex = 1;
  // Puts the status line into its idle state. It must come after statusIcon and statusText are
  // made, since it writes to both.
  setSessionStatus(1, L"", false);
  return card;
}

// Runs on each edit and after setTarget. It drops the error mark, as the text it was set for has
// changed, restyles the field if the text now falls into another class, and updates the password
// hint for the new target.
void RemotePage::applyCodeStyle() {
  codeField->textBox->error = false;
  const int style = connectCodeStyle(codeField->textBox->text);
  if (style != codeStyle) {
    codeStyle = style;
    codeField->textBox->textStyle = static_cast<ui::TextStyle>(style);
    // Another style means another font size, so the text layout is rebuilt and the field laid out
    // again. Most keystrokes keep the style and skip this.
    codeField->textBox->RebuildLayout();
    codeField->MarkLayoutDirty();
  }
  codeField->textBox->Invalidate();
  syncSavedPassword();
}

// Replaces the password along with the code, even by an empty one, so a password typed for one
// target is not carried over to the next.
void RemotePage::setTarget(const std::wstring& code, const std::wstring& pass) {
  codeField->textBox->SetText(code);
  passwordField->textBox->SetText(pass);
  applyCodeStyle();
}

// Shows through the placeholder alone that a password is stored for the typed code. The stored
// value is tested for being present; it is neither decrypted nor put into the field.
void RemotePage::syncSavedPassword() {
  const std::string code = wide_to_utf8(trim_blanks(codeField->textBox->text));
  const bool saved = !code.empty() && !DevicePrefs::instance().get(code, "pw_enc").empty();
  const std::wstring placeholder = utf8_to_wide(saved ? "已保存密码" : "连接密码（选填）");
  // Called for each keystroke, so an unchanged hint returns without a repaint.
  if (passwordField->textBox->placeholder == placeholder) return;
  passwordField->textBox->placeholder = placeholder;
  passwordField->textBox->Invalidate();
}

// An empty code hides the banner. Otherwise the text is set before the banner appears and says
// whether the invitation carries a password, without showing it.
void RemotePage::showInvite(const std::string& code, bool withPassword) {
  if (code.empty()) {
    inviteBanner->SetVisible(false);
  } else {
    inviteText->setText(utf8_to_wide("检测到连接邀请：") + device_code_text(code) +
                        utf8_to_wide(withPassword ? "（含密码）" : "（不含密码）"));
    inviteBanner->SetVisible(true);
  }
  Invalidate();
}

void RemotePage::setSessionStatus(int tone, const std::wstring& text, bool autoClear) {
  // Stops the running timer first; otherwise the timer of an earlier message would wipe the new
  // one before its time.
  statusTimer.stop();
  statusTimerArmed = false;
  // Tone 1 without text means idle and brings back the prompt to enter a code. Tone 1 with text is
  // an ordinary neutral message.
  const bool idle = tone == 1 && text.empty();
  if (idle) {
    statusIcon->icon = Icon::Info;
    statusIcon->ink = Ink::Accent;
    statusText->ink = Ink::Secondary;
    statusText->setText(utf8_to_wide("输入设备代码"));
  } else {
    const StatusLook look = statusLook(tone);
    statusIcon->icon = look.icon;
    statusIcon->ink = look.ink;
    statusText->ink = look.ink;
    statusText->setText(text);
  }
  statusIcon->Invalidate();
  statusText->Invalidate();
  if (idle || !autoClear) return;
  statusTimerArmed = true;
  // The callback asks for the idle state, which returns above before arming the timer again, so
  // clearing happens once.
  statusTimer.start(kStatusClearMs, [this] { setSessionStatus(1, L"", false); });
}

// A named target shows its name, with the code in the shortcut column; one without a name shows
// the code itself. Choosing either fills in the code, empties the password and moves the focus to
// the password field, so typing can go on there.
std::vector<ui::MenuItem> RemotePage::recentItems() {
  std::vector<ui::MenuItem> items;
  for (const auto& [display, name] : recentTargets) {
    ui::MenuItem item(name.empty() ? display : name, false, [this, code = display] {
      setTarget(code, L"");
      if (ui::Host* h = FindHost()) h->SetFocus(passwordField->textBox, ui::FocusByProgram);
    });
    if (!name.empty()) item.shortcut = display;
    items.push_back(std::move(item));
  }
  // An empty menu would look like a dead button, so one greyed line says there are no recent
  // targets.
  if (items.empty()) {
    ui::MenuItem none(utf8_to_wide("暂无最近连接"), false, nullptr);
    none.enabled = false;
    items.push_back(std::move(none));
  }
  return items;
}

void RemotePage::popupRecents() { showMenuBelow(recentItems(), codeField, recentsTool); }

// The connect button and Enter in either field all end here. Both texts lose their outer blanks,
// and an empty code is passed on as it is: judging the input is left to onConnect.
void RemotePage::submit() {
  if (!onConnect) return;
  onConnect(trim_blanks(codeField->textBox->text), trim_blanks(passwordField->textBox->text));
}

// Exactly one of the form and the sign-in box is visible afterwards, and the hint in the heading
// goes with the form.
void RemotePage::setSignInFace(bool signIn) {
  headerHint->SetVisible(!signIn);
  form->SetVisible(!signIn);
  if (signIn) signInText->setText(utf8_to_wide("连接远程设备需要登录"));
  signInBox->SetVisible(signIn);
}

// The anchor gives the place and the owner is the widget the menu belongs to. They can differ: the
// recents menu opens below the whole code field but belongs to its arrow tool. A page not yet in a
// host shows no menu.
void RemotePage::showMenuBelow(std::vector<ui::MenuItem> items, const ui::Widget* anchor, ui::Widget* owner) {
  ui::Host* h = FindHost();
  if (!h || !anchor) return;
  h->ShowMenuBelow(std::move(items), anchor->AbsoluteRect(), owner, false);
}

}  // namespace kelvaron
