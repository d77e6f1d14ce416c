// The remote page's host card: whether this computer accepts controllers,
// the host's state, the own device code and the access password with its
// guards, the invitation text, and the tools for connected controllers.
#include <windows.h>

#include <algorithm>

#include "app/kit/Buttons.h"
#include "app/kit/Page.h"
#include "app/kit/TextView.h"
#include "app/pages/HeroStatus.h"
#include "app/pages/RemotePage.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/SanitizeText.h"
#include "core/base/Text.h"
#include "core/clip/Clipboard.h"
#include "host/input/InputInjector.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr wchar_t kBullet = 0x2022;
// With kMostBullets this bounds the masked text, so very short and long passwords do not give away
// their length.
constexpr size_t kFewestBullets = 6;
constexpr size_t kMostBullets = 8;
constexpr float kToolRoom = 32;
// Counted in columns, where a wide character takes two.
constexpr int kBlacklistNameWidth = 20;

// The password text: it leaves room for the tools shown beside it.
class SecretText : public TextView {
 public:
  SecretText() : TextView(L"——", static_cast<int>(ui::TextStyle::Headline), Ink::White) {}
  ~SecretText() override = default;

  // Takes kToolRoom off the available width for each visible tool before measuring: with 200
  // available and both tools visible the text gets 136, with one hidden 168. The room is held at
  // zero or more on a very narrow card, and minWidth then sets the least width reported.
  ui::Size Measure(const ui::LayoutContext& c, float A) override {
    float room = A;
    for (const ui::Widget* tool : tools) {
      if (tool->visible) room -= kToolRoom;
    }
    const ui::Size m = TextView::Measure(c, std::max(0.0f, room));
    return {std::max(m.width, minWidth), m.height};
  }

  // Borrowed pointers: the widgets belong to the password row. buildHeroCard fills the list once
  // both tools exist.
  std::vector<ui::Widget*> tools;
};

TextView* heroText(ui::Widget* parent, const std::wstring& text, ui::TextStyle style, int ink, float spacing) {
  TextView* view = parent->Add(std::make_unique<TextView>(text, static_cast<int>(style), ink));
  view->letterSpacing = spacing;
  return view;
}

IconTool* heroTool(ui::Widget* parent, Icon icon, float size, float glyph, const char* tip) {
  IconTool* tool = parent->Add(std::make_unique<IconTool>(icon, IconTool::OnDark, size));
  tool->iconSize = glyph;
  tool->tooltip = utf8_to_wide(tip);
  return tool;
}

ActionButton* heroButton(ui::Widget* parent, const char* text, Icon icon) {
  ActionButton* button = parent->Add(std::make_unique<ActionButton>(utf8_to_wide(text), ActionButton::OnDark, icon, kNoIcon));
  button->height = 32;
  return button;
}

// Returns early on the same text, because setIncoming calls this on each state change. A new label
// can have another width, so it needs a layout as well as a repaint.
void setButtonText(ActionButton* button, const std::wstring& text) {
  if (button->text == text) return;
  button->text = text;
  button->MarkLayoutDirty();
  button->Invalidate();
}

void show(ui::Widget* widget, bool on) {
  if (widget->visible != on) widget->SetVisible(on);
}

}  // namespace

// A value outside 0 to 5 falls back to the first label, so a bad setting cannot index past the
// table: 2 gives "每小时", while 6 and -1 give "每次会话后".
std::wstring rotationLabel(int rotation) {
  static const char* const kLabels[] = {"每次会话后", "每次启动", "每小时", "每 12 小时", "每天", "仅手动"};
  return utf8_to_wide(kLabels[rotation >= 0 && rotation <= 5 ? rotation : 0]);
}

// A password of 3 characters shows 6 bullets, one of 7 shows 7 and one of 20 shows 8. An empty one
// would also show 6, which is why showPassword deals with that case first.
std::wstring maskedPassword(const std::wstring& pass) {
  return std::wstring(std::clamp(pass.size(), kFewestBullets, kMostBullets), kBullet);
}

// Shortens a name for a menu label to at most 20 columns, counting characters above 0x2E7F as two.
// Ten Chinese characters fill the 20 columns and fit; with an eleventh the first ten are kept and
// "…" is added. An empty name becomes "第一位", without brackets.
std::wstring blacklistName(const std::wstring& name) {
  if (name.empty()) return utf8_to_wide("第一位");
  int width = 0;
  size_t keep = 0;
  bool cut = false;
  for (size_t i = 0; i < name.size();) {
    // A surrogate pair is measured and kept as one step, so the cut cannot fall between its halves
    // and leave a broken character.
    const bool pair = name[i] >= 0xD800 && name[i] <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
                      name[i + 1] <= 0xDFFF;
    const size_t units = pair ? 2 : 1;
    int add = 0;
    for (size_t k = i; k < i + units; ++k) add += name[k] > 0x2E7F ? 2 : 1;
    if (width + add > kBlacklistNameWidth) {
      cut = true;
      break;
    }
    width += add;
    i += units;
    keep = i;
  }
  return utf8_to_wide("「") + name.substr(0, keep) + (cut ? utf8_to_wide("…") : L"") + utf8_to_wide("」");
}

// Builds the card from top to bottom and keeps plain pointers to the widgets that change later.
// The card's tree owns them, so setIdentity, setPasswords, setIncoming and setHostState need this
// to have run. The buttons get their visibility from setIncoming, not here.
std::unique_ptr<ui::Widget> RemotePage::buildHeroCard() {
  auto card = std::make_unique<HeroPanel>();
  Box* titleRow = makeBox(card.get(), Box::Horizontal, 10, Box::Center);
  heroText(titleRow, utf8_to_wide("本设备"), ui::TextStyle::Subtitle, Ink::White, 0);
  addSpacer(titleRow, 0, 0)->flex = 1;
  heroText(titleRow, utf8_to_wide("允许远程控制"), ui::TextStyle::Caption, Ink::WhiteSoft, 0);
  listenSwitch = titleRow->Add(std::make_unique<ui::Switch>(L"", true));
  listenSwitch->tooltip = utf8_to_wide("关闭后本机不再接受远程连接");
  listenSwitch->onChanged = [this](bool on) {
    // The retry button depends on the switch, so the buttons are brought up to date before the
    // change is reported.
    setIncoming();
    if (onListenChanged) onListenChanged(on);
  };
  addSpacer(card.get(), 0, 10);

  Box* statusRow = makeBox(card.get(), Box::Horizontal, 8, Box::Center);
  status = statusRow->Add(std::make_unique<HeroStatus>(1, utf8_to_wide("正在启动…")));
  status->tooltip = status->text;
  status->flex = 1;
  hostText = status->text;
  permissionsTool = heroTool(statusRow, Icon::ShieldCheck, 26, 13, "对方权限");
  permissionsTool->visible = false;
  permissionsTool->onClick = [this] { popupPermissions(); };
  hangUpTool = heroTool(statusRow, Icon::PhoneOff, 26, 13, "挂断语音通话");
  hangUpTool->visible = false;
  hangUpTool->onClick = [this] {
    if (onHangUpVoice) onHangUpVoice();
  };

  addSpacer(card.get(), 0, 14);
  heroText(card.get(), utf8_to_wide("设备代码"), ui::TextStyle::Micro, Ink::WhiteSoft, 1.2f);
  addSpacer(card.get(), 0, 4);
  Box* codeRow = makeBox(card.get(), Box::Horizontal, 14, Box::Center);
  codeText = heroText(codeRow, utf8_to_wide("— — —"), ui::TextStyle::Display, Ink::White, 1.5f);
  addSpacer(card.get(), 0, 10);

  Box* captionRow = makeBox(card.get(), Box::Horizontal, 6, Box::Center);
  passwordCaption = heroText(captionRow, utf8_to_wide("临时密码"), ui::TextStyle::Micro, Ink::WhiteSoft, 1.2f);
  heroText(captionRow, utf8_to_wide("·"), ui::TextStyle::Micro, Ink::WhiteSoft, 0);
  passwordDetail = heroText(captionRow, L"", ui::TextStyle::Micro, Ink::WhiteSoft, 0);
  addSpacer(card.get(), 0, 4);

  Box* passwordRow = makeBox(card.get(), Box::Horizontal, 4, Box::Center);
  auto secret = std::make_unique<SecretText>();
  SecretText* secretText = secret.get();
  secret->letterSpacing = 4;
  secret->minWidth = 120;
  passwordText = passwordRow->Add(std::move(secret));
  showTool = heroTool(passwordRow, Icon::Eye, 28, 14, "隐藏密码");
  showTool->onClick = [this] {
    // Hiding is always allowed; revealing is refused to a controller.
    if (!shown && refusedForController()) return;
    shown = !shown;
    showPassword();
  };
  renewTool = heroTool(passwordRow, Icon::Refresh, 28, 14, "更换临时密码");
  renewTool->onClick = [this] {
    if (onRenewCode) onRenewCode();
  };
  // Set last, as both tools must exist: the password text gives up room for those that are
  // visible.
  secretText->tools = {showTool, renewTool};
  addSpacer(card.get(), 0, 16);

  Box* actions = makeBox(card.get(), Box::Horizontal, 8, Box::Center);
  sendButton = heroButton(actions, "发送文件", Icon::Send);
  sendButton->onClick = [this] { sendFiles(); };
  disconnectButton = heroButton(actions, "断开", Icon::LogOut);
  disconnectButton->onClick = [this] { popupDisconnect(); };
  fixedButton = heroButton(actions, "设置固定密码", Icon::Lock);
  fixedButton->onClick = [this] {
    if (onOpenSecuritySettings) onOpenSecuritySettings();
  };
  inviteButton = heroButton(actions, "复制邀请", Icon::UserPlus);
  inviteButton->onClick = [this] { copyInvitation(); };
  retryButton = heroButton(actions, "重试", Icon::Refresh);
  retryButton->tooltip = utf8_to_wide("重新启动远程控制");
  retryButton->onClick = [this] {
    if (onRestartHost) onRestartHost();
  };
  return card;
}

// Keeps the code without spaces, so "123 456 789" is stored as "123456789", and lets
// device_code_text format it for display. An empty code shows the dashes, and copyInvitation
// refuses until a code has arrived.
void RemotePage::setIdentity(const std::wstring& code, const std::wstring& pass) {
  ownCode.clear();
  for (wchar_t c : code) {
    if (c != L' ') ownCode += c;
  }
  codeText->setText(ownCode.empty() ? utf8_to_wide("— — —") : device_code_text(wide_to_utf8(ownCode)));
  password = trim_blanks(pass);
  showPassword();
}

// Redraws the password row from `password` and `shown`, and changes neither. The icon stands for
// the present state, an open eye while the password is readable, whereas the tooltip names what a
// click will do.
void RemotePage::showPassword() {
  showTool->icon = shown ? Icon::Eye : Icon::EyeOff;
  showTool->tooltip = utf8_to_wide(shown ? "隐藏密码" : "显示密码");
  showTool->Invalidate();
  passwordText->tooltip.clear();
  if (password.empty()) {
    passwordText->letterSpacing = 4;
    passwordText->setText(utf8_to_wide("——"));
  } else {
    // A readable password of more than 8 characters is set tighter so that it fits; 9 characters
    // get 2.0, 8 get 4.0. The mask never exceeds 8 bullets and keeps the wide spacing.
    const float spacing = shown && password.size() > kMostBullets ? 2.0f : 4.0f;
    // Spacing alters the width even when the text stays the same, so the change asks for a layout
    // itself.
    if (passwordText->letterSpacing != spacing) {
      passwordText->letterSpacing = spacing;
      passwordText->MarkLayoutDirty();
    }
    passwordText->setText(shown ? password : maskedPassword(password));
  }
  passwordText->Invalidate();
}

// Rewrites the caption, the detail and the fixed-password button for the mode. In fixed mode there
// is nothing to renew, so that tool goes; otherwise the detail reads, for rotation 2, "每小时更换".
// fixedAlso affects the tooltip alone: a temporary password is shown while a fixed one works too.
void RemotePage::setPasswords() {
  passwordCaption->setText(utf8_to_wide(fixedMode ? "固定密码" : "临时密码"));
  passwordDetail->setText(fixedMode ? utf8_to_wide("长期有效") : rotationLabel(rotation) + utf8_to_wide("更换"));
  passwordDetail->tooltip = fixedMode ? std::wstring()
                            : utf8_to_wide(fixedAlso ? "固定密码同样可用；更换周期可在设置中修改"
                                                     : "更换周期可在设置中修改");
  show(renewTool, !fixedMode);
  setButtonText(fixedButton, utf8_to_wide(fixedMode ? "修改固定密码" : "设置固定密码"));
}

// The one place that decides which host buttons are visible, from serving, hostFailed, voice, the
// switch and the people connected. Whoever changes one of these must call it afterwards. Without a
// hostPeople callback, serving counts as one connected person.
void RemotePage::setIncoming() {
  HostPeople people;
  if (hostPeople) {
    people = hostPeople();
  } else {
    people.count = serving ? 1 : 0;
    people.serving = serving;
  }
  // Both flags are needed for sending files, hanging up and permissions. With serving set, two
  // people counted and people.serving false, those tools stay hidden while "全部断开" is still
  // offered.
  const bool main = serving && people.serving;
  show(sendButton, main);
  show(disconnectButton, serving);
  setButtonText(disconnectButton, utf8_to_wide(people.count < 2 ? "断开" : "全部断开"));
  show(fixedButton, !serving);
  show(inviteButton, !serving && !hostFailed);
  // Retry is offered after a failure while listening is switched on; with the switch off there is
  // nothing to restart.
  show(retryButton, hostFailed && listenSwitch->on);
  show(hangUpTool, main && voice);
  show(permissionsTool, main);
}

void RemotePage::setHostState(int tone, const std::wstring& text) {
  hostTone = tone;
  hostText = text;
  status->set(tone, text);
  status->tooltip = text;
  if (hostPeople) {
    const bool now = hostPeople().count > 0;
    // Acts on the change alone. If it ran on every state update, a password revealed or hidden by
    // hand during a session would be set back at the next one.
    if (now != serving) {
      // A controller must not see the password it could read off the screen;
      // once the last one leaves, the temporary code is shown again.
      if (now) {
        shown = false;
      } else if (!fixedMode) {
        // Temporary codes alone come back into view here; in fixed mode `shown` is left as it is,
        // so a password hidden when the controller came stays hidden when it leaves.
        shown = true;
      }
      serving = now;
    }
  }
  // Both read values set above, shown and serving, so they come last.
  showPassword();
  setIncoming();
}

// setIncoming runs even if the switch already had this value, so the buttons still catch up with
// other state that changed.
void RemotePage::setListen(bool on) {
  if (listenSwitch->on != on) listenSwitch->SetOn(on, false);
  setIncoming();
}

// Tells whether the current click was injected for a remote controller, by the marker in the
// message's extra info, and if so refuses with a toast. GetMessageExtraInfo belongs to the message
// this thread last retrieved, so call this directly while handling the input, not from a later
// callback. isControllerInput, when set, decides instead.
bool RemotePage::refusedForController() {
  const bool controller = isControllerInput ? isControllerInput()
                                            : static_cast<ULONG_PTR>(GetMessageExtraInfo()) == kInputMarker;
  if (!controller) return false;
  LOG_INFO("remote page: a password action from the controller was refused");
  toast(this, theme::Warning, utf8_to_wide("被控期间无法查看或复制密码"));
  return true;
}

void RemotePage::copyInvitation() {
  // Asked before anything else, so a controller gets neither the text nor a hint whether the code
  // is ready.
  if (refusedForController()) return;
  if (ownCode.empty()) {
    toast(this, theme::Warning, utf8_to_wide("设备代码获取中，请稍后重试"));
    return;
  }
  // The fixed password lives long: it is told some other way, never pasted
  // into a chat along with the code.
  const std::string pass = fixedMode ? std::string() : wide_to_utf8(password);
  const std::string text = invitation_text(wide_to_utf8(kProductLabel), wide_to_utf8(ownCode), pass);
  // Windows clipboard text ends its lines with CR LF, while the invitation is expected to use a
  // bare line feed: "a\nb" becomes "a\r\nb".
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Text with a password goes through the private variant, text without one through the plain
  // call. `pass` is empty in fixed mode and also while no password is known, and the toast follows
  // the same test.
  const bool ok = pass.empty() ? clipboard_set_text(crlf) : clipboard_set_private_text(crlf);
  if (!ok) {
    toast(this, theme::Warning, utf8_to_wide("复制失败，请重试"));
    return;
  }
  toast(this, theme::Success, utf8_to_wide(pass.empty() ? "已复制邀请（不含密码）" : "已复制邀请（含密码）"));
}

// Cancelling the dialog gives an empty list, and then nothing is sent. fileDialogFactory, when
// set, supplies the dialog in place of the default.
void RemotePage::sendFiles() {
  if (refuseInServiceMode(this)) return;
  const ui::Host* h = FindHost();
  HWND owner = h ? h->hwnd : nullptr;
  const std::vector<std::wstring> paths = fileDialogFactory ? pick_files(owner, fileDialogFactory) : pick_files(owner);
  if (!paths.empty() && onSendFiles) onSendFiles(paths);
}

// Offers plain disconnecting and, if people.serving is set, disconnecting with a block. Both call
// onDisconnectAll, and its flag tells them apart. Without a hostPeople callback it assumes one
// person who is being served.
std::vector<ui::MenuItem> RemotePage::disconnectItems() {
  HostPeople people;
  if (hostPeople) {
    people = hostPeople();
  } else {
    people.count = 1;
    people.serving = true;
  }
  std::vector<ui::MenuItem> items;
  const bool several = people.count >= 2;
  items.push_back(ui::MenuItem(
      several ? format_text(utf8_to_wide("全部断开（%1 人）"), {std::to_wstring(people.count)}) : utf8_to_wide("断开"),
      false, [this] {
        if (onDisconnectAll) onDisconnectAll(false);
      }));
  if (people.serving) {
    // Names come from the peer: cleaned here whatever the engine did at intake.
    const std::wstring name = utf8_to_wide(sanitize_text(wide_to_utf8(people.firstName), kNameTextLimit));
    // With several people connected the label must say who gets blocked: firstName "Li" gives
    // "断开「Li」并加入黑名单", an empty name "断开第一位并加入黑名单". For a single person the name is left out.
    ui::MenuItem block(several ? format_text(utf8_to_wide("断开%1并加入黑名单"), {blacklistName(name)})
                               : utf8_to_wide("断开并加入黑名单"),
                       false, [this] {
                         if (onDisconnectAll) onDisconnectAll(true);
                       });
    block.danger = true;
    items.push_back(std::move(block));
  }
  return items;
}

// Without the callback none of the items would do anything, so no menu opens.
void RemotePage::popupDisconnect() {
  if (!onDisconnectAll) return;
  showMenuBelow(disconnectItems(), disconnectButton, disconnectButton);
}

// Ticks the items whose bit is set in `permissions`: 0x05 ticks the keyboard and mouse item and
// the clipboard item. A click reports the bit and leaves the mask alone; whoever handles
// onTogglePermission has to update it.
std::vector<ui::MenuItem> RemotePage::permissionItems() {
  static const struct {
    int bit;
    const char* label;
  } kPermissions[] = {{0x01, "键盘鼠标"}, {0x02, "文件传输"}, {0x04, "剪贴板"},   {0x08, "隐私屏"},
                      {0x10, "声音和通话"}, {0x20, "端口转发"}, {0x40, "远程终端"}};
  std::vector<ui::MenuItem> items;
  for (const auto& p : kPermissions) {
    items.push_back(ui::MenuItem(utf8_to_wide(p.label), (permissions & static_cast<uint32_t>(p.bit)) != 0,
                                 [this, bit = p.bit] {
                                   if (onTogglePermission) onTogglePermission(bit);
                                 }));
  }
  return items;
}

// The items are built anew at each opening, so the ticks match the mask at that moment.
void RemotePage::popupPermissions() { showMenuBelow(permissionItems(), permissionsTool, permissionsTool); }

}  // namespace kelvaron
