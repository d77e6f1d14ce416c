/*
 * Turns typed text into sends with a limited rate. The editor reports Enter and changes through
 * callbacks: Enter and the button both end in send, while changes clear the notice and go to
 * refreshHint, which derives the button, hint and counter from the text and the availability.
 * onSend decides whether a message is accepted, and the text is cleared only after it returns
 * true.
 */
#include "app/host/ChatInput.h"

#include "app/host/ChatText.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/shell/AppClock.h"
#include "ui/draw/TextStyles.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

constexpr int kCaptionStyle = static_cast<int>(ui::TextStyle::Caption);

}  // namespace

ChatEdit::ChatEdit() : ui::TextArea(L"输入消息", L"") {
  maxLength = kChatEditMaxUnits;
  minRows = 1;
  maxRows = 5;
  flex = 1;
}

bool ChatEdit::OnKeyDown(const ui::KeyEvent& e) {
  // Enter during an IME composition goes to the base class, so confirming a candidate does not
  // send the message. A plain Enter is consumed even when no handler is set.
  if (e.vk == VK_RETURN && !e.shift && !e.alt && !imeComposing) {
    if (onEnter) {
      auto callback = onEnter;
      callback();
    }
    return true;
  }
  return ui::TextArea::OnKeyDown(e);
}

bool ChatEdit::OnImeMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  if (message == WM_IME_STARTCOMPOSITION) imeComposing = true;
  if (message == WM_IME_ENDCOMPOSITION) imeComposing = false;
  return ui::TextArea::OnImeMessage(message, wParam, lParam, result);
}

void ChatEdit::OnFocusChanged(bool focused) {
  // Focus can leave in the middle of a composition; a flag left set would keep Enter from sending.
  if (!focused) imeComposing = false;
  ui::TextArea::OnFocusChanged(focused);
}

ChatInput::ChatInput() : Box(Vertical, 6, Stretch) {
  notice = Add(std::make_unique<TextView>(L"", kCaptionStyle, Ink::Danger));
  notice->wrap = true;
  notice->visible = false;
  Box* row = makeBox(this, Horizontal, 8, End);
  edit = row->Add(std::make_unique<ChatEdit>());
  sendButton = row->Add(std::make_unique<SendButton>(L"发送", ActionButton::Primary, Icon::Send, kNoIcon));
  Box* foot = makeBox(this, Horizontal, 8, Center);
  hint = foot->Add(std::make_unique<TextView>(L"", kCaptionStyle, Ink::Muted));
  hint->flex = 1;
  counter = foot->Add(std::make_unique<TextView>(L"", kCaptionStyle, Ink::Muted));
  counter->visible = false;

  edit->onEnter = [this] { send(); };
  edit->onChange = [this](const std::wstring&) {
    setText(L"");
    refreshHint();
  };
  sendButton->onClick = [this] {
    send();
    if (ui::Host* h = FindHost()) h->SetFocus(edit, ui::FocusByProgram);
  };
  refreshHint();
}

ChatInput::~ChatInput() = default;

void ChatInput::setText(const std::wstring& text) {
  notice->setText(text);
  if (notice->visible != !text.empty()) notice->SetVisible(!text.empty());
}

void ChatInput::refreshHint() {
  const size_t n = edit->text.size();
  const bool canSend = available && !trim_spaces(edit->text).empty();
  if (sendButton->enabled != canSend) {
    sendButton->enabled = canSend;
    if (!canSend) sendButton->Blur();
    sendButton->OnStateChanged();
    sendButton->Invalidate();
  }
  sendButton->tooltip = available ? L"发送（Enter）" : unavailableReason;
  hint->ink = available ? Ink::Muted : Ink::Warning;
  hint->setText(available ? L"Enter 发送 · Shift+Enter 换行" : unavailableReason);
  hint->Invalidate();
  // The length counts UTF-16 units, so a surrogate pair counts as two. At 799 the counter is
  // hidden, at 800 it reads "800 / 1000", and at 1000 it becomes the limit warning.
  const bool showCounter = n >= kChatCounterFrom;
  if (showCounter) {
    if (n < kChatEditMaxUnits) {
      counter->ink = Ink::Muted;
      counter->setText(std::to_wstring(n) + L" / " + std::to_wstring(kChatEditMaxUnits));
    } else {
      counter->ink = Ink::Warning;
      counter->setText(L"已达 " + std::to_wstring(kChatEditMaxUnits) + L" 字上限");
    }
    counter->Invalidate();
  }
  if (counter->visible != showCounter) counter->SetVisible(showCounter);
}

void ChatInput::setAvailable(bool value, const std::wstring& reason) {
  available = value;
  unavailableReason = value ? std::wstring() : reason;
  refreshHint();
}

void ChatInput::send() {
  const std::wstring text = trim_spaces(edit->text);
  if (text.empty() || !available) return;
  const int64_t now = app_now_ms();
  // The array is a ring, so the slot to be written next holds the oldest of the last eight sends,
  // or 0 if unused. If that send was at 1000 ms, a ninth at 3000 is refused and one at 6500 is
  // accepted.
  const int64_t eighth = recentSends[nextSend];
  if (eighth != 0 && now - eighth < kChatBurstMs) {
    setText(L"发送过快，请稍后重试");
    return;
  }
  if (!onSend) return;
  auto callback = onSend;
  // A refused message keeps its text in the editor and does not count towards the limit.
  if (!callback(text)) return;
  // Zero marks an unused slot, so a clock reading of 0 is stored as 1.
  recentSends[nextSend] = now != 0 ? now : 1;
  nextSend = (nextSend + 1) % kChatBurst;
  edit->SetText(L"");
  edit->Refresh();
  setText(L"");
  refreshHint();
}

void ChatInput::reset() {
  edit->SetText(L"");
  edit->Refresh();
  recentSends.fill(0);
  nextSend = 0;
  setText(L"");
  refreshHint();
}

}  // namespace kelvaron
