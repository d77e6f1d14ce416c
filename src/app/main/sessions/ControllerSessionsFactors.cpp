// The second factor a host may ask for before it admits a session: the
// six-digit code of an authenticator app or its Windows account's password.
// One prompt at a time, for every session together; a newer request
// replaces it. Nothing typed is kept beyond the prompt's field.
#include <string>

#include "app/kit/Box.h"
#include "app/kit/Ink.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/main/sessions/ControllerSessions.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/session/SessionEngine.h"
#include "host/input/Typing.h"
#include "ui/draw/TextStyles.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/Dialog.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

// Asks the user for a six-digit code or a Windows password and hands the answer to the session
// engine that wants it. askFactor builds the dialog and records it with its engine in
// factorPrompt_; the dialog's close callback takes that record out, then answers the engine or
// stops it. factorCommand fills in and closes the same dialog from a text command. Clearing
// factorPrompt_.engine before Close is the way to shut a prompt without touching its session.
struct FactorTexts {
  const char* title;
  const char* message;
  const char* placeholder;
  const char* hint;
  const char* wrong;
  const char* refusal;
  const char* ok;
  const char* logName;
};

const FactorTexts& factorTexts(int kind) {
  static const FactorTexts kCode{"双因素验证", "%1 已开启双因素验证，请输入验证码", "6 位验证码",
                                 "请查看验证器 App 中的 6 位验证码", "验证码错误，剩余 %1 次", "请输入 6 位数字",
                                 "验证", "two-factor"};
  static const FactorTexts kPassword{"对方电脑的 Windows 密码", "%1 要求验证 Windows 账户密码",
                                     "对方电脑的 Windows 密码", "对方电脑 Windows 账户的密码（非 PIN），本机不保存",
                                     "密码错误，剩余 %1 次", "请输入密码", "确定", "Windows password"};
  return kind == ControllerSessions::kFactorCode ? kCode : kPassword;
}

// Six digits and one space fit, as in "123 456"; factorCodeOf skips the space.
constexpr size_t kCodeFieldLimit = 7;
constexpr size_t kOsPasswordFieldLimit = 85;

}  // namespace

// Writes *code only on success, and a null code just checks the text. "012 345" passes and gives
// 12345, so the number does not carry leading zeros.
bool factorCodeOf(const std::wstring& text, uint32_t* code) {
  uint32_t value = 0;
  int digits = 0;
  for (wchar_t c : text) {
    if (c == L' ') continue;
    // A seventh digit fails before it is added, which keeps value at 999999 or less.
    if (c < L'0' || c > L'9' || ++digits > 6) return false;
    value = value * 10 + static_cast<uint32_t>(c - L'0');
  }
  if (digits != 6) return false;
  if (code) *code = value;
  return true;
}

void ControllerSessions::askFactor(SessionEngine* engine, int kind, int triesLeft, bool lastWrong) {
  assert_ui_thread();
  if (!frame_.toolkitHost() || !engine) return;
  // The engine is cleared first so that the old prompt's onClose finds none and returns, neither
  // answering nor stopping the session it belonged to.
  if (factorPrompt_.dialog) {
    factorPrompt_.engine = nullptr;
    factorPrompt_.dialog->Close(false);
  }
  frame_.bringToFront();
  const FactorTexts& texts = factorTexts(kind);
  auto record = connectRecords_.find(engine);
  const std::wstring peer = record != connectRecords_.end() && !record->second.target.empty()
                                ? device_code_text(record->second.target)
                                : utf8_to_wide("对方");
  auto content = std::make_unique<Box>(Box::Vertical, 8, Box::Stretch);
  TextField* field = makeTextField(content.get(), utf8_to_wide(texts.placeholder));
  if (kind == kFactorOsPassword) field->MakePassword();
  field->textBox->maxLength = kind == kFactorOsPassword ? kOsPasswordFieldLimit : kCodeFieldLimit;
  TextView* hint = content->Add(std::make_unique<TextView>(
      lastWrong ? format_text(utf8_to_wide(texts.wrong), {std::to_wstring(triesLeft)}) : utf8_to_wide(texts.hint),
      static_cast<int>(ui::TextStyle::Caption), lastWrong ? Ink::Danger : Ink::Secondary));
  hint->wrap = true;

  ui::DialogOptions options;
  options.title = utf8_to_wide(texts.title);
  options.message = format_text(utf8_to_wide(texts.message), {peer});
  options.okText = utf8_to_wide(texts.ok);
  options.cancelText = utf8_to_wide("取消");
  options.content = std::move(content);
  // field and hint point into the content box that moves into the dialog, so they are usable only
  // while that content exists. A refused answer returns false and turns the hint into the reason.
  options.onOk = [field, hint, kind] {
    const std::wstring& text = field->textBox->text;
    if (kind == kFactorCode ? factorCodeOf(text, nullptr) : !text.empty()) return true;
    hint->ink = Ink::Danger;
    hint->Invalidate();
    hint->setText(utf8_to_wide(factorTexts(kind).refusal));
    return false;
  };
  // The record is copied and reset before the engine is called, so anything the engine sets off,
  // such as another askFactor, does not find this finished prompt.
  options.onClose = [this, live = alive_, kind](bool accepted) {
    if (!*live) return;
    SessionEngine* answering = factorPrompt_.engine;
    TextField* answer = factorPrompt_.field;
    factorPrompt_ = FactorPrompt{};
    if (!answering) return;
    if (accepted && kind == kFactorCode) {
      uint32_t code = 0;
      if (factorCodeOf(answer->textBox->text, &code)) {
        answering->answer_two_factor(code);
        return;
      }
    } else if (accepted) {
      answering->answer_os_password(wide_to_utf8(answer->textBox->text));
      answer->textBox->SetText(L"");
      return;
    }
    // Reached on cancel, and also when an accepted code does not parse: without an answer the
    // session is stopped.
    LOG_INFO("connect: %s prompt cancelled", factorTexts(kind).logName);
    answering->stop();
  };
  factorPrompt_.dialog = frame_.toolkitHost()->ShowDialog(std::move(options));
  factorPrompt_.field = field;
  factorPrompt_.engine = engine;
  factorPrompt_.kind = kind;
  frame_.toolkitHost()->SetFocus(field->textBox, ui::FocusByKeyboard);
}

// Returns false only for text that starts with neither word, so the caller can try other commands.
// A malformed one, such as "totpx", is taken and ignored.
bool ControllerSessions::factorCommand(const std::wstring& command) {
  assert_ui_thread();
  const bool code = command.rfind(L"totp", 0) == 0;
  if (!code && command.rfind(L"oslogin", 0) != 0) return false;
  const bool cancel = command == L"totp-cancel" || command == L"oslogin-cancel";
  const bool answer = command.rfind(L"totp:", 0) == 0 || command.rfind(L"oslogin:", 0) == 0;
  if (!cancel && !answer) return true;
  const int kind = code ? kFactorCode : kFactorOsPassword;
  if (!factorPrompt_.dialog || factorPrompt_.kind != kind) {
    LOG_WARN("%s: nobody is asking for one", factorTexts(kind).logName);
    return true;
  }
  if (cancel) {
    factorPrompt_.dialog->Close(false);
    return true;
  }
  // Everything after the first colon is the answer: "oslogin:a:b" types "a:b".
  factorPrompt_.field->textBox->SetText(command.substr(command.find(L':') + 1));
  factorPrompt_.dialog->Close(true);
  return true;
}

// Does nothing when the open prompt belongs to another engine. Otherwise the engine is cleared
// before Close, so onClose does not call stop() on it.
void ControllerSessions::forgetFactorPrompt(SessionEngine* engine) {
  assert_ui_thread();
  if (!factorPrompt_.dialog || factorPrompt_.engine != engine) return;
  factorPrompt_.engine = nullptr;
  factorPrompt_.dialog->Close(false);
}

}  // namespace kelvaron
