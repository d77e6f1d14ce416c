// The person at this computer chatting with the first controller: the
// conversation kept across the chat window's life, the window itself, what
// the person sends, what the controller sends with its unread count and the
// panel's preview, the notes when the controller leaves or comes back, and
// the panel's recording notice of that session. Guests have no host chat.
#include <windows.h>

#include <iterator>
#include <utility>

#include "app/host/ChatInput.h"
#include "app/host/ChatView.h"
#include "app/host/ChatWindow.h"
#include "app/host/HostPanel.h"
#include "app/main/host/HostSide.h"
#include "app/shell/AppClock.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/base/UserText.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

namespace {

// Keeps one conversation in chatHistory_ and mirrors it into a chat window that is built only when
// first needed. Messages from either side are added to the history first and then to the window if
// there is one, and syncHostChat afterwards derives the panel preview and the input's state from
// the history, the unread count and the engine. State changes add the ending and reconnecting
// notes, and a new controller wipes the conversation. Everything runs on the UI thread, after the
// engine and the panel exist.
constexpr uint32_t kControllerChat = 0x1;  // the controller's feature bit

}  // namespace

std::wstring chatTitle(const std::wstring& name) {
  return name.empty() ? utf8_to_wide("与对方聊天") : format_text(utf8_to_wide("与 %1 聊天"), {name});
}

// Uses hostEngine_ and hostPanel_ without checks, so setupHostSide calls it only after creating
// the panel. The connections live in connections_, together with the other signal links of this
// object.
void HostSide::setupHostChat() {
  assert_ui_thread();
  HostEngine& host = *hostEngine_;
  auto keep = [this](Connection c) { connections_.push_back(std::move(c)); };
  hostPanel_->onOpenChat = [this](bool fromController) { openHostChat(fromController, false); };
  keep(host.chat_received.connect([this](std::wstring text) { onHostChatMessage(text); }));
  keep(host.features_arrived.connect([this] { syncHostChat(); }));
  keep(host.state_changed.connect([this](int state) { onHostChatState(state); }));
  // A new controller starts a new conversation; a resumed session keeps it.
  keep(host.serving_facts.connect([this](ServingFacts facts) {
    if (!facts.route_only && !facts.resumed) resetHostChat();
  }));
  keep(host.auto_recording.connect([this](bool recording, std::wstring) {
    if (!hostPanel_ || !hostPanel_->built()) return;
    // The panel takes all four recording flags at once, so each handler changes its own and hands
    // the others back. The controller's flag comes from primaryPeerRecording_, which is kept up to
    // date even while the panel is not built.
    hostPanel_->setRecordingFlags(recording, primaryPeerRecording_, hostPanel_->hostRecordsGuest,
                                 hostPanel_->controllerRecordsGuest);
    hostPanel_->setRecording();
    hostPanel_->relayout();
  }));
  keep(host.controller_recording.connect([this](bool on) {
    primaryPeerRecording_ = on;
    if (!hostPanel_ || !hostPanel_->built()) return;
    hostPanel_->setRecordingFlags(hostPanel_->hostRecordsMain, on, hostPanel_->hostRecordsGuest,
                                 hostPanel_->controllerRecordsGuest);
    hostPanel_->setRecording();
    hostPanel_->relayout();
  }));
}

// Forgets everything tied to the old controller, including the flags that choose the failure text
// and the reconnect note. The window is hidden and emptied but not destroyed, so the next open
// reuses it. chatWasServing_ stays, because it follows the engine's state and not the
// conversation.
void HostSide::resetHostChat() {
  assert_ui_thread();
  chatHistory_.clear();
  chatTrimmed_ = false;
  chatUnread_ = 0;
  peerChatSeen_ = false;
  chatEndNoted_ = false;
  if (hostChat_) {
    hostChat_->view->clear();
    if (hostChat_->hwnd) ShowWindow(hostChat_->hwnd, SW_HIDE);
  }
  syncHostChat();
}

// Builds the window on first use and refreshes its title on every call. With incoming set, it only
// announces the window through onIncoming and leaves the unread count alone; otherwise it presents
// the window, and the count is cleared only if the click was made by the person here.
void HostSide::openHostChat(bool fromController, bool incoming) {
  assert_ui_thread();
  if (!hostChat_) {
    auto window = std::make_unique<ChatWindow>();
    // Messages typed by the controller's injected input are refused here.
    window->refuseControllerInput = true;
    const HWND panel = hostPanel_ ? hostPanel_->hwnd : nullptr;
    if (!window->create(panel, chatTitle(controllerName_), panel)) {
      LOG_WARN("chat: the host window could not be created (%lu)", GetLastError());
      return;
    }
    // Stored only after create succeeds, so the other methods, which test hostChat_, do not meet a
    // window that failed to open.
    hostChat_ = std::move(window);
    hostChat_->onSend = [this](const std::wstring& text) { return sendHostChat(text); };
    // Activity in the window is what marks messages as read while it stays open.
    hostChat_->onUserActivity = [this] {
      if (chatUnread_ == 0) return;
      chatUnread_ = 0;
      syncHostChat();
    };
    // A window made late is filled from the history, with the mark for dropped older messages
    // first. The false passed to addMessage sets these replayed messages apart from live ones,
    // which pass true.
    if (chatTrimmed_) hostChat_->view->markTrimmed();
    for (const ChatMessage& m : chatHistory_) hostChat_->view->addMessage(m.kind, m.text, m.time, false);
  }
  hostChat_->setTitle(chatTitle(controllerName_), controllerName_);
  syncHostChat();
  if (incoming) {
    hostChat_->onIncoming();
    return;
  }
  // Opened by the controller's click: shown, but not read by the person here.
  hostChat_->present(!fromController);
  if (!fromController && chatUnread_ > 0) {
    chatUnread_ = 0;
    syncHostChat();
  }
  LOG_INFO("chat: host window opened (%zu message(s))%s", chatHistory_.size(),
           fromController ? ", the click came from the controller" : "");
}

// Returns true only when the engine accepted the message. The history and the window are touched
// after that, so a failed message does not show up as sent.
bool HostSide::sendHostChat(const std::wstring& text) {
  assert_ui_thread();
  const std::wstring trimmed = trim_spaces(text);
  if (trimmed.empty()) return false;
  // Nothing would be left to send: no message and no failure notice.
  if (clean_user_text(wide_to_utf8(trimmed)).empty()) return false;
  if (hostEngine_ && hostEngine_->send_chat(trimmed)) {
    peerChatSeen_ = true;
    chatHistory_.push_back({ChatMessage::Sent, trimmed, app_wall_ms()});
    if (trimChatHistory(chatHistory_)) chatTrimmed_ = true;
    if (hostChat_) hostChat_->view->addMessage(ChatMessage::Sent, trimmed, chatHistory_.back().time, true);
    syncHostChat();
    return true;
  }
  if (hostChat_) {
    // The version text needs all three conditions: still serving, no chat feature bit, and no sign
    // of chat from this controller so far. Other failures get the text about the ended session.
    const bool serving = hostEngine_ && hostEngine_->state() == kHostServing;
    const bool canChat = hostEngine_ && (hostEngine_->controller_features() & kControllerChat) != 0;
    hostChat_->view->input->setText(utf8_to_wide(serving && !canChat && !peerChatSeen_ ? "发送失败：对方版本过低"
                                                                                     : "发送失败：会话已结束"));
  }
  return false;
}

void HostSide::onHostChatMessage(const std::wstring& text) {
  assert_ui_thread();
  peerChatSeen_ = true;
  chatHistory_.push_back({ChatMessage::Received, text, app_wall_ms()});
  if (trimChatHistory(chatHistory_)) chatTrimmed_ = true;
  if (hostChat_) hostChat_->view->addMessage(ChatMessage::Received, text, chatHistory_.back().time, true);
  // A message counts as unread unless the window is visible and in the foreground. IsWindowVisible
  // is also true for a minimized window, so that case flashes; a hidden or missing window leads to
  // the panel note instead, and only when the panel is collapsed.
  if (hostChat_ && hostChat_->hwnd && IsWindowVisible(hostChat_->hwnd)) {
    if (GetForegroundWindow() != hostChat_->hwnd) {
      ++chatUnread_;
      hostChat_->flash();
    }
    syncHostChat();
    return;
  }
  ++chatUnread_;
  syncHostChat();
  if (hostPanel_ && hostPanel_->collapsed) hostPanel_->setNote(utf8_to_wide("收到新消息"));
}

void HostSide::syncHostChat() {
  assert_ui_thread();
  if (!hostPanel_ || !hostEngine_) return;
  const bool supports = (hostEngine_->controller_features() & kControllerChat) != 0;
  // Remembered until resetHostChat, so the input stays usable for a controller that has already
  // shown it can chat.
  if (supports) peerChatSeen_ = true;
  std::wstring last;
  // Searches from the newest message backwards and skips the ones sent from here. With received
  // "a", received "b", sent "c", the preview is "b"; with nothing received it is empty.
  for (auto it = chatHistory_.rbegin(); it != chatHistory_.rend(); ++it) {
    if (it->kind == ChatMessage::Received) {
      last = it->text;
      break;
    }
  }
  hostPanel_->setChatPreview(supports, last, chatUnread_);
  if (!hostChat_) return;
  ChatInput* input = hostChat_->view->input;
  if (hostEngine_->state() != kHostServing) {
    const std::wstring reason = utf8_to_wide("对方已断开");
    // This method runs after nearly every chat event, so setAvailable is called only when the
    // state or the reason really changes.
    if (input->available || input->unavailableReason != reason) input->setAvailable(false, reason);
  } else if (supports || peerChatSeen_) {
    // The text is cleared only when the input becomes available again. Clearing it on every sync
    // would wipe the failure notice sendHostChat puts there.
    if (!input->available) {
      input->setAvailable(true, L"");
      input->setText(L"");
    }
  } else {
    const std::wstring reason = utf8_to_wide("对方版本过低，不支持聊天");
    if (input->available || input->unavailableReason != reason) input->setAvailable(false, reason);
  }
}

void HostSide::onHostChatState(int state) {
  assert_ui_thread();
  const bool serving = state == kHostServing;
  // chatWasServing_ still holds the previous state, so this block runs once, when serving ends.
  if (chatWasServing_ && !serving) {
    if (chatUnread_ <= 0) {
      if (hostChat_ && !chatHistory_.empty()) {
        hostChat_->view->addNote(utf8_to_wide("会话已结束，对方已断开"));
        chatEndNoted_ = true;
      }
    } else {
      // Opening as incoming keeps chatUnread_, which the note below still has to quote.
      openHostChat(false, true);
      if (hostChat_) {
        hostChat_->view->addNote(
            format_text(utf8_to_wide("会话已结束，%1 条未读消息"), {std::to_wstring(chatUnread_)}));
        chatEndNoted_ = true;
      }
    }
  }
  // Only answers an ending note that was really shown. resetHostChat clears chatEndNoted_, so a
  // fresh conversation does not begin with a reconnect note.
  if (!chatWasServing_ && serving && chatEndNoted_ && hostChat_) {
    hostChat_->view->addNote(utf8_to_wide("对方已重新连接"));
    chatEndNoted_ = false;
  }
  chatWasServing_ = serving;
  syncHostChat();
  if (serving) return;
  // The controller's recording ends with its session, so the flag must not carry over to the next
  // one.
  primaryPeerRecording_ = false;
  if (hostPanel_ && hostPanel_->built()) {
    hostPanel_->setRecordingFlags(hostPanel_->hostRecordsMain, false, hostPanel_->hostRecordsGuest,
                                 hostPanel_->controllerRecordsGuest);
  }
}

bool HostSide::chatCommand(const std::wstring& command) {
  assert_ui_thread();
  if (command == L"chat-state") {
    // Logs counts and flags only, never the text of a message.
    LOG_INFO("chat: host has %zu message(s), unread=%d, window=%d, peer supports chat=%d", chatHistory_.size(),
             chatUnread_ != 0 ? 1 : 0, hostChat_ && hostChat_->hwnd && IsWindowVisible(hostChat_->hwnd) ? 1 : 0,
             hostEngine_ && (hostEngine_->controller_features() & kControllerChat) != 0 ? 1 : 0);
    return true;
  }
#if defined(KELVARON_TEST_BUILD)
  // Opening, sending and typing as the controller from a script: test builds only.
  if (command == L"chat-open") {
    openHostChat(false, false);
    return true;
  }
  static const wchar_t kSend[] = L"chat:";
  static const wchar_t kRemote[] = L"chat-remote:";
  if (command.rfind(kSend, 0) == 0) {
    // std::size counts the terminating zero, so 6 - 1 = 5 skips exactly "chat:".
    sendHostChat(command.substr(std::size(kSend) - 1));
    return true;
  }
  if (command.rfind(kRemote, 0) == 0) {
    openHostChat(false, false);
    if (hostChat_ && hostChat_->view && hostChat_->view->onSend) {
      // As if the controller's injected keys had typed it.
      const bool saved = std::exchange(hostChat_->lastInputFromController, true);
      // Called through a copy, and hostChat_ is tested again afterwards, so the flag is restored
      // only on a window that still exists.
      auto send = hostChat_->view->onSend;
      send(command.substr(std::size(kRemote) - 1));
      if (hostChat_) hostChat_->lastInputFromController = saved;
    }
    return true;
  }
#endif
  return false;
}

}  // namespace kelvaron
