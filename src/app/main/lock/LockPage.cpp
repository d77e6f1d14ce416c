/*
 * Builds the lock page's widgets once and then changes them in place. A click on the unlock button
 * and Enter in the field both end in submit, which hands the typed password to the onSubmit hook
 * unless a wait is still running. tickWait works out the button's state and label; setWait,
 * setPasswordRoute and its own one-second timer all go through it. messageFollowsWait tells
 * whether the message line belongs to the countdown or to showMessage.
 */
#include "app/main/lock/LockPage.h"

#include <memory>

#include "app/kit/AppIcon.h"
#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/Icons.h"
#include "app/kit/Ink.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/pages/LockTexts.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "host/input/Typing.h"
#include "ui/draw/TextStyles.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr int kCaption = static_cast<int>(ui::TextStyle::Caption);
constexpr int kHeading = static_cast<int>(ui::TextStyle::Heading);

TextView* addText(ui::Widget* parent, const char* text, int style, int ink) {
  return parent->Add(std::make_unique<TextView>(utf8_to_wide(text), style, ink));
}

}  // namespace

LockPage::LockPage() : Box(Box::Vertical, 0, Box::Stretch) {
  header = makeBox(this, Box::Horizontal, 10, Box::Center);
  header->padding = {18, 0, 6, 0};
  header->minHeight = 44;
  makeAppLogo(header, 18);
  addText(header, "澄隼 Kelvaron", kCaption, Ink::Secondary);
  addSpacer(header, 0, 0)->flex = 1;

  addSpacer(this, 0, 0)->flex = 1;
  centre = makeBox(this, Box::Vertical, 10, Box::Center);
  centre->Add(std::make_unique<IconView>(Icon::Lock, 40, Ink::Accent));
  addSpacer(centre, 0, 2);
  addText(centre, "已锁定", kHeading, Ink::Text);
  Box* notes = makeBox(centre, Box::Vertical, 3, Box::Center);
  addText(notes, "请输入锁定密码", kCaption, Ink::Secondary);
  addText(notes, "锁定期间仍可被远程连接", kCaption, Ink::Secondary);
  sessionLine = addText(notes, "", kCaption, Ink::Text);
  // Starts hidden, and nothing in this class shows it again: the owner that fills the text must
  // also make it visible.
  sessionLine->visible = false;
  addSpacer(centre, 0, 8);
  passwordField = makeTextField(centre, utf8_to_wide("锁定密码"));
  passwordField->maxWidth = 300;
  passwordField->MakePassword();
  passwordField->textBox->maxLength = kLockPasswordMaxChars;
  passwordField->textBox->onSubmit = [this](const std::wstring&) { submit(); };
  passwordField->textBox->onChange = [this](const std::wstring&) {
    // The first edit after a failure clears the mark; later keystrokes return here without a
    // repaint.
    if (!passwordField->textBox->error) return;
    passwordField->textBox->error = false;
    passwordField->textBox->Invalidate();
  };
  unlockButton = centre->Add(std::make_unique<ActionButton>(utf8_to_wide("解锁"), ActionButton::Primary, kNoIcon,
                                                             kNoIcon));
  unlockButton->minWidth = 300;
  unlockButton->height = 38;
  unlockButton->onClick = [this] { submit(); };
  Box* messageBox = makeBox(centre, Box::Vertical, 0, Box::Center);
  messageBox->minHeight = 16;
  messageLine = addText(messageBox, "", kCaption, Ink::Danger);
  messageLine->visible = false;
  windowsButton = centre->Add(std::make_unique<ActionButton>(L"", ActionButton::Tinted, kNoIcon, Icon::ArrowRight));
  windowsButton->height = 32;
  windowsButton->visible = false;
  windowsButton->onClick = [this] {
    if (onWindowsUnlock) onWindowsUnlock();
  };
  addSpacer(this, 0, 0)->flex = 1.3f;

  Box* footer = makeBox(this, Box::Vertical, 0, Box::Center);
  footer->padding = {0, 0, 0, 22};
  footer->minHeight = 40;
  codeLine = addText(footer, "", kCaption, Ink::Secondary);
  codeLine->visible = false;
}

LockPage::~LockPage() {
  // The timer goes first because its callback runs tickWait on this page.
  tickTimer.stop();
  wait = nullptr;
  onSubmit = nullptr;
  onWindowsUnlock = nullptr;
  onMinimize = nullptr;
  onClose = nullptr;
}

void LockPage::submit() {
  if (wait) {
    std::wstring text;
    // Asks the wait again instead of relying on the button's state, because Enter arrives here
    // even while the button is disabled. At 0 seconds left the password goes through, although the
    // next tick may not have enabled the button yet.
    if (wait(&text) > 0) return;
  }
  ui::TextBox* box = passwordField->textBox;
  if (!passwordRoute) return;
  if (!box->text.empty()) {
    // The hook may empty the field: it gets a copy, wiped afterwards.
    std::wstring typed = box->text;
    if (onSubmit) onSubmit(typed);
    wipe(&typed);
    return;
  }
  if (ui::Host* h = FindHost()) h->SetFocus(box, ui::FocusByKeyboard);
}

void LockPage::reset() {
  passwordField->textBox->SetText(L"");
  passwordField->textBox->error = false;
  messageFollowsWait = false;
  messageLine->setText(L"");
  messageLine->SetVisible(false);
  // Ending the wait leaves the message line alone, which is why the text is cleared above. The
  // tickWait inside also stops the timer and enables the button if passwordRoute allows it.
  setWait(nullptr);
  if (!centre->enabled) setWidgetEnabled(centre, true);
}

void LockPage::showMessage(const std::wstring& text, bool error) {
  // Takes the line away from a running countdown, whose next tick would otherwise overwrite this
  // text; the button goes on counting. A later setWait with a function gives the line back to the
  // wait.
  messageFollowsWait = false;
  messageLine->setText(text);
  messageLine->SetVisible(!text.empty());
  if (!error) return;
  passwordField->textBox->SetText(L"");
  passwordField->textBox->error = true;
  passwordField->textBox->Invalidate();
}

void LockPage::setWait(WaitFunction function) {
  wait = std::move(function);
  messageFollowsWait = static_cast<bool>(wait);
  tickWait();
}

void LockPage::tickWait() {
  tickTimer.stop();
  int32_t left = 0;
  std::wstring text;
  if (wait) left = wait(&text);
  const bool free = left < 1;
  // The end of a wait is not enough to enable the button: with passwordRoute off it stays
  // disabled, although its label returns to the normal one.
  const bool usable = free && passwordRoute;
  if (!usable) unlockButton->Blur();
  if (unlockButton->enabled != usable) setWidgetEnabled(unlockButton, usable);
  const std::wstring label =
      free ? utf8_to_wide("解锁") : format_text(utf8_to_wide("%1后可重试"), {waitText(left)});
  if (unlockButton->text != label) {
    unlockButton->text = label;
    unlockButton->MarkLayoutDirty();
  }
  if (messageFollowsWait) {
    messageLine->setText(free ? std::wstring() : text);
    messageLine->SetVisible(!free && !text.empty());
  }
  // Must follow the message block, which needs messageFollowsWait still set to clear the
  // countdown's last text.
  if (free) {
    wait = nullptr;
    messageFollowsWait = false;
    return;
  }
  // The next tick asks the wait again rather than subtracting a second here, so a late timer does
  // not lengthen the wait.
  tickTimer.start(1000, [this] { tickWait(); });
}

void LockPage::setPasswordRoute(bool on) {
  passwordRoute = on;
  if (passwordField->enabled != on) {
    // Focus leaves the field before it is disabled, so that keys are not still directed at a
    // disabled box.
    if (!on) passwordField->ReleaseFocusWithin();
    setWidgetEnabled(passwordField, on);
  }
  tickWait();
}

}  // namespace kelvaron
