// The conversation of one chat window: the scrolled column of captions,
// bubbles and notes, the empty state, the pill that jumps to new messages,
// and the input row. It keeps at most 600 messages (500 after a trim),
// follows the newest messages while the user is at the bottom and counts the
// received ones that arrive while the user reads older ones. Nothing is
// written to disk.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/host/ChatText.h"
#include "app/kit/Box.h"

namespace kelvaron {

class ChatCaption;
class ChatInput;
class ChatStage;

class ChatView : public Box {
 public:
  enum ScrollRequest : int { NoScroll = 0, Jump = 1, Animate = 2 };

  ChatView();
  ~ChatView() override;

  void addMessage(int kind, const std::wstring& text, int64_t time, bool live);
  void addNote(const std::wstring& text);
  void markTrimmed();
  void clear();
  void setPeerName(const std::wstring& name);
  void jumpToLatest();

  void Layout(const ui::LayoutContext& context) override;

  std::function<bool(const std::wstring&)> onSend;
  ChatStage* stage = nullptr;
  Box* column = nullptr;
  ChatInput* input = nullptr;
  std::deque<ChatMessage> messages;
  bool trimmed = false;
  std::vector<ChatCaption*> theirCaptions;
  std::wstring peerName = L"对方";
  uint64_t messageCount = 0;
  bool lastWasMessage = false;
  bool lastWasMine = false;
  int64_t lastTime = 0;
  int64_t lastDay = 0;
  bool atBottom = true;
  bool autoScrollRunning = false;
  int scrollRequest = NoScroll;
  int unread = 0;
  float lastColumnHeight = -1;
  float lastViewportHeight = -1;

 private:
  void layoutMessage(const ChatMessage& m);
  void rebuild();
  void refreshUnread();
  void onScrolled(bool byUser);
  void relayout();
};

}  // namespace kelvaron
