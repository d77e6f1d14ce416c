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
#include "engine/host/HostEngine.h"

namespace kelvaron {

namespace {

constexpr uint32_t kControllerChat = 0x1;  // the controller's feature bit

}  // namespace

std::wstring chatTitle(const std::wstring& name) {
  return name.empty() ? utf8_to_wide("与对方聊天") : format_text(utf8_to_wide("与 %1 聊天"), {name});
}

void HostSide::setupHostChat() {
  HostEngine& host = *hostEngine;
  auto keep = [this](Connection c) { connections.push_back(std::move(c)); };
  hostPanel->onOpenChat = [this](bool fromController) { openHostChat(fromController, false); };
  keep(host.chat_received.connect([this](std::wstring text) { onHostChatMessage(text); }));
  keep(host.features_arrived.connect([this] { syncHostChat(); }));
  keep(host.state_changed.connect([this](int state) { onHostChatState(state); }));
  // A new controller starts a new conversation; a resumed session keeps it.
  keep(host.serving_facts.connect([this](ServingFacts facts) {
    if (!facts.route_only && !facts.resumed) resetHostChat();
  }));
  keep(host.auto_recording.connect([this](bool recording, std::wstring) {
    if (!hostPanel || !hostPanel->built()) return;
    hostPanel->setRecordingFlags(recording, primaryPeerRecording, hostPanel->hostRecordsGuest,
                                 hostPanel->controllerRecordsGuest);
    hostPanel->setRecording();
    hostPanel->relayout();
  }));
  keep(host.controller_recording.connect([this](bool on) {
    primaryPeerRecording = on;
    if (!hostPanel || !hostPanel->built()) return;
    hostPanel->setRecordingFlags(hostPanel->hostRecordsMain, on, hostPanel->hostRecordsGuest,
                                 hostPanel->controllerRecordsGuest);
    hostPanel->setRecording();
    hostPanel->relayout();
  }));
}

void HostSide::resetHostChat() {
  chatHistory.clear();
  chatTrimmed = false;
  chatUnread = 0;
  peerChatSeen = false;
  chatEndNoted = false;
  if (hostChat) {
    hostChat->view->clear();
    if (hostChat->hwnd) ShowWindow(hostChat->hwnd, SW_HIDE);
  }
  syncHostChat();
}

void HostSide::openHostChat(bool fromController, bool incoming) {
  if (!hostChat) {
    auto window = std::make_unique<ChatWindow>();
    // Messages typed by the controller's injected input are refused here.
    window->refuseControllerInput = true;
    const HWND panel = hostPanel ? hostPanel->hwnd : nullptr;
    if (!window->create(panel, chatTitle(controllerName), panel)) {
      LOG_WARN("chat: the host window could not be created (%lu)", GetLastError());
      return;
    }
    hostChat = std::move(window);
    hostChat->onSend = [this](const std::wstring& text) { return sendHostChat(text); };
    hostChat->onUserActivity = [this] {
      if (chatUnread == 0) return;
      chatUnread = 0;
      syncHostChat();
    };
    if (chatTrimmed) hostChat->view->markTrimmed();
    for (const ChatMessage& m : chatHistory) hostChat->view->addMessage(m.kind, m.text, m.time, false);
  }
  hostChat->setTitle(chatTitle(controllerName), controllerName);
  syncHostChat();
  if (incoming) {
    hostChat->onIncoming();
    return;
  }
  // Opened by the controller's click: shown, but not read by the person here.
  hostChat->present(!fromController);
  if (!fromController && chatUnread > 0) {
    chatUnread = 0;
    syncHostChat();
  }
  LOG_INFO("chat: host window opened (%zu message(s))%s", chatHistory.size(),
           fromController ? ", the click came from the controller" : "");
}

bool HostSide::sendHostChat(const std::wstring& text) {
  const std::wstring trimmed = trim_spaces(text);
  if (trimmed.empty()) return false;
  // Nothing would be left to send: no message and no failure notice.
  if (clean_user_text(wide_to_utf8(trimmed)).empty()) return false;
  if (hostEngine && hostEngine->send_chat(trimmed)) {
    peerChatSeen = true;
    chatHistory.push_back({ChatMessage::Sent, trimmed, app_wall_ms()});
    if (trimChatHistory(chatHistory)) chatTrimmed = true;
    if (hostChat) hostChat->view->addMessage(ChatMessage::Sent, trimmed, chatHistory.back().time, true);
    syncHostChat();
    return true;
  }
  if (hostChat) {
    const bool serving = hostEngine && hostEngine->state() == kHostServing;
    const bool canChat = hostEngine && (hostEngine->controller_features() & kControllerChat) != 0;
    hostChat->view->input->setText(utf8_to_wide(serving && !canChat && !peerChatSeen ? "发送失败：对方版本过低"
                                                                                     : "发送失败：会话已结束"));
  }
  return false;
}

void HostSide::onHostChatMessage(const std::wstring& text) {
  peerChatSeen = true;
  chatHistory.push_back({ChatMessage::Received, text, app_wall_ms()});
  if (trimChatHistory(chatHistory)) chatTrimmed = true;
  if (hostChat) hostChat->view->addMessage(ChatMessage::Received, text, chatHistory.back().time, true);
  if (hostChat && hostChat->hwnd && IsWindowVisible(hostChat->hwnd)) {
    if (GetForegroundWindow() != hostChat->hwnd) {
      ++chatUnread;
      hostChat->flash();
    }
    syncHostChat();
    return;
  }
  ++chatUnread;
  syncHostChat();
  if (hostPanel && hostPanel->collapsed) hostPanel->setNote(utf8_to_wide("收到新消息"));
}

void HostSide::syncHostChat() {
  if (!hostPanel || !hostEngine) return;
  const bool supports = (hostEngine->controller_features() & kControllerChat) != 0;
  if (supports) peerChatSeen = true;
  std::wstring last;
  for (auto it = chatHistory.rbegin(); it != chatHistory.rend(); ++it) {
    if (it->kind == ChatMessage::Received) {
      last = it->text;
      break;
    }
  }
  hostPanel->setChatPreview(supports, last, chatUnread);
  if (!hostChat) return;
  ChatInput* input = hostChat->view->input;
  if (hostEngine->state() != kHostServing) {
    const std::wstring reason = utf8_to_wide("对方已断开");
    if (input->available || input->unavailableReason != reason) input->setAvailable(false, reason);
  } else if (supports || peerChatSeen) {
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
  const bool serving = state == kHostServing;
  if (chatWasServing && !serving) {
    if (chatUnread <= 0) {
      if (hostChat && !chatHistory.empty()) {
        hostChat->view->addNote(utf8_to_wide("会话已结束，对方已断开"));
        chatEndNoted = true;
      }
    } else {
      openHostChat(false, true);
      if (hostChat) {
        hostChat->view->addNote(
            format_text(utf8_to_wide("会话已结束，%1 条未读消息"), {std::to_wstring(chatUnread)}));
        chatEndNoted = true;
      }
    }
  }
  if (!chatWasServing && serving && chatEndNoted && hostChat) {
    hostChat->view->addNote(utf8_to_wide("对方已重新连接"));
    chatEndNoted = false;
  }
  chatWasServing = serving;
  syncHostChat();
  if (serving) return;
  primaryPeerRecording = false;
  if (hostPanel && hostPanel->built()) {
    hostPanel->setRecordingFlags(hostPanel->hostRecordsMain, false, hostPanel->hostRecordsGuest,
                                 hostPanel->controllerRecordsGuest);
  }
}

bool HostSide::chatCommand(const std::wstring& command) {
  if (command == L"chat-state") {
    LOG_INFO("chat: host has %zu message(s), unread=%d, window=%d, peer supports chat=%d", chatHistory.size(),
             chatUnread != 0 ? 1 : 0, hostChat && hostChat->hwnd && IsWindowVisible(hostChat->hwnd) ? 1 : 0,
             hostEngine && (hostEngine->controller_features() & kControllerChat) != 0 ? 1 : 0);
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
    sendHostChat(command.substr(std::size(kSend) - 1));
    return true;
  }
  if (command.rfind(kRemote, 0) == 0) {
    openHostChat(false, false);
    if (hostChat && hostChat->view && hostChat->view->onSend) {
      // As if the controller's injected keys had typed it.
      const bool saved = std::exchange(hostChat->lastInputFromController, true);
      auto send = hostChat->view->onSend;
      send(command.substr(std::size(kRemote) - 1));
      if (hostChat) hostChat->lastInputFromController = saved;
    }
    return true;
  }
#endif
  return false;
}

}  // namespace kelvaron
