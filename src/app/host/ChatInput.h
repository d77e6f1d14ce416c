// The input row of a chat: a notice line, the growing editor with its send
// button, and a hint with a length counter. Enter sends (unless an IME
// composition is in progress), Shift+Enter breaks the line; at most eight
// sends are accepted in any 5.5 seconds.
//
// UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "app/kit/Box.h"
#include "ui/edit/TextArea.h"

namespace kelvaron {

class SendButton;
class TextView;

constexpr size_t kChatEditMaxUnits = 1000;
constexpr size_t kChatCounterFrom = 800;
constexpr int kChatBurst = 8;
constexpr int64_t kChatBurstMs = 5500;

class ChatEdit : public ui::TextArea {
 public:
  ChatEdit();
  bool OnKeyDown(const ui::KeyEvent& e) override;
  bool OnImeMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void OnFocusChanged(bool focused) override;

  std::function<void()> onEnter;
  bool imeComposing = false;
};

class ChatInput : public Box {
 public:
  ChatInput();
  ~ChatInput() override;

  void send();
  // The notice line, shown exactly when not empty.
  void setText(const std::wstring& text);
  void refreshHint();
  void setAvailable(bool value, const std::wstring& reason);
  // Empties the edit, forgets the recent sends and clears the notice.
  void reset();

  std::function<bool(const std::wstring&)> onSend;
  TextView* notice = nullptr;
  ChatEdit* edit = nullptr;
  SendButton* sendButton = nullptr;
  TextView* hint = nullptr;
  TextView* counter = nullptr;
  bool available = true;
  std::wstring unavailableReason;
  std::array<int64_t, kChatBurst> recentSends{};
  int nextSend = 0;
};

}  // namespace kelvaron
