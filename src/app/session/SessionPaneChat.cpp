/*
 * Keeps the session's chat history and unread count and mirrors them into a chat window that is
 * built on first need. Received messages enter through the engine's signals and sent ones through
 * the window's send callback; both are added to the history, trimmed, and then shown if a window
 * exists. Because the history lives in the pane, a window created late is filled from it. Each
 * change of the engine's state or features runs one sync, which decides whether the input is
 * usable and which reason it shows otherwise.
 */
#include "app/session/SessionPane.h"

#include <windows.h>

#include "app/host/ChatInput.h"
#include "app/host/ChatView.h"
#include "app/host/ChatWindow.h"
#include "app/shell/AppClock.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/base/UserText.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// Counted in UTF-16 units, not characters, so the cut in chat_preview has to look out for
// surrogate pairs.
constexpr size_t kPreviewUnits = 40;
constexpr uint32_t kChatNoteMs = 8000;

// Drops the oldest messages down to 500 once there are more than 600; true
// when it dropped any.
bool trim_chat_history(std::vector<ChatMessage>& history) {
  if (history.size() <= kChatMaxMessages) return false;
  // With 601 messages the first 101 go. The gap between the two limits means the next cut comes
  // only after another 101 messages, not with every one.
  history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kChatKeptMessages));
  return true;
}

std::wstring chat_title(const std::wstring& peer) { return format_text(L"与 %1 聊天", {peer}); }

}  // namespace

// Reduces a message to its first line, at most 40 units long, with an ellipsis whenever something
// was left out. "hi" stays "hi", while "hi", a line break and "there" become "hi…".
std::wstring chat_preview(const std::wstring& text) {
  const std::wstring cleaned = clean_chat_text(text);
  std::wstring line = cleaned.substr(0, cleaned.find(L'\n'));
  for (wchar_t& c : line) {
    if (c == L'\t') c = L' ';
  }
  if (line.size() <= kPreviewUnits) return line.size() == cleaned.size() ? line : line + L"…";
  size_t cut = kPreviewUnits;
  // If the 40th unit is the first half of a surrogate pair, the cut moves to 39 so that no broken
  // half remains.
  if (line[cut - 1] >= 0xD800 && line[cut - 1] <= 0xDBFF) --cut;
  return line.substr(0, cut) + L"…";
}

void SessionPane::wireChat() {
  connections.push_back(engine->chat_received.connect([this](const std::wstring& text) { onChatMessage(text); }));
  connections.push_back(engine->state_changed.connect([this](int) { syncChatWindow(); }));
  connections.push_back(engine->features_received.connect([this] { syncChatWindow(); }));
}

// Returns true if a window exists afterwards. On failure chatWindow stays null, so a later call
// tries again.
bool SessionPane::ensureChatWindow() {
  if (chatWindow) return true;
  auto window = std::make_unique<ChatWindow>();
  if (!window->create(owner, chat_title(peerLabel()), nullptr)) {
    LOG_WARN("chat: the window could not be created (%lu)", GetLastError());
    return false;
  }
  chatWindow = std::move(window);
  chatWindow->onSend = [this](const std::wstring& text) { return sendChat(text); };
  chatWindow->onUserActivity = [this] {
    if (unreadCount <= 0) return;
    unreadCount = 0;
    fire_callback(onChanged);
  };
  // The history may have been cut while there was no window; the new view still has to say so.
  if (chatTrimmed) chatWindow->view->markTrimmed();
  for (const ChatMessage& m : chatHistory) chatWindow->view->addMessage(m.kind, m.text, m.time, false);
  return true;
}

void SessionPane::openChat() {
  if (!ensureChatWindow()) return;
  syncChatWindow();
  chatWindow->present(true);
  LOG_INFO("chat: window opened (%zu message(s))", chatHistory.size());
  if (unreadCount > 0) {
    unreadCount = 0;
    fire_callback(onChanged);
  }
}

void SessionPane::syncChatWindow() {
  // The engine's own state: the pane's copy follows it through the UI queue.
  const int state = engine->state();
  const bool running = state == SessionEngine::Connected;
  const bool canChat = running && (engine->host_features() & kHostFeatureChat);
  // Remembers that chat has worked in this session. If the feature is missing later, the reason
  // then reads as reconnecting and not as a host that is too old.
  if (canChat) chatSeen = true;
  if (!chatWindow) return;
  chatWindow->setTitle(chat_title(peerLabel()), peerLabel());
  ChatInput* input = chatWindow->view->input;
  if (canChat) {
    // Only the change to available touches the input, so later syncs while chat works leave its
    // text alone.
    if (!input->available) {
      input->setAvailable(true, L"");
      input->setText(L"");
    }
    return;
  }
  std::wstring reason;
  if (state == SessionEngine::Idle) {
    reason = L"会话已结束";
  } else if (running && !chatSeen) {
    reason = L"对方版本过低，不支持聊天";
  } else {
    reason = L"正在重连…";
  }
  if (input->available || input->unavailableReason != reason) input->setAvailable(false, reason);
}

void SessionPane::showChatAtEnd() {
  // Messages the user never saw would otherwise go with the session.
  if (unreadCount > 0 && ensureChatWindow()) {
    chatWindow->view->addNote(format_text(L"会话已结束，有 %1 条未读消息", {std::to_wstring(unreadCount)}));
    syncChatWindow();
    chatWindow->present(false);
    LOG_INFO("chat: the session ended with %d unread message(s), the chat window is shown", unreadCount);
    return;
  }
  if (chatWindow && !chatHistory.empty()) {
    chatWindow->view->addNote(L"会话已结束");
    syncChatWindow();
  }
}

// True means the engine took the message and it is in the history. False covers blank text, which
// fails silently, and failures the user is told about.
bool SessionPane::sendChat(const std::wstring& text) {
  const std::wstring trimmed = trim_spaces(text);
  if (trimmed.empty()) return false;
  const bool hasFeature = engine->host_features() & kHostFeatureChat;
  if (engine->link_connected() && hasFeature) {
    const std::string cleaned = clean_user_text(wide_to_utf8(trimmed));
    if (engine->send_chat(cleaned)) {
      LOG_INFO("chat: sent a message (%zu bytes)", cleaned.size());
      chatSeen = true;
      chatHistory.push_back({ChatMessage::Sent, trimmed, app_wall_ms()});
      if (trim_chat_history(chatHistory)) chatTrimmed = true;
      // Trimming removes from the front, so back() is still the message just added.
      if (chatWindow) chatWindow->view->addMessage(ChatMessage::Sent, trimmed, chatHistory.back().time, true);
      return true;
    }
  }
  // The host is blamed for its version only if the session is not idle, the feature is missing and
  // chat never worked in it.
  const bool tooOld = engine->state() != SessionEngine::Idle && !hasFeature && !chatSeen;
  const std::wstring failure = tooOld ? L"发送失败：对方版本过低" : L"发送失败：会话已结束";
  if (chatWindow && chatWindow->hwnd && IsWindowVisible(chatWindow->hwnd)) {
    chatWindow->view->input->setText(failure);
  } else {
    showNote(0, failure, kNoteWarning, 0, L"");
  }
  return false;
}

void SessionPane::onChatMessage(const std::wstring& text) {
  // Until the first state of a new session arrives, a message still belongs to the one before and
  // must not enter the new history.
  if (awaitingFirstState) {
    LOG_INFO("chat: a message from the previous session dropped");
    return;
  }
  chatSeen = true;
  chatHistory.push_back({ChatMessage::Received, text, app_wall_ms()});
  if (trim_chat_history(chatHistory)) chatTrimmed = true;
  if (chatWindow) chatWindow->view->addMessage(ChatMessage::Received, text, chatHistory.back().time, true);
  const HWND foreground = GetForegroundWindow();
  const bool windowShown = chatWindow && chatWindow->hwnd && IsWindowVisible(chatWindow->hwnd);
  // A message counts as read at once only if the chat window is in front. A visible window behind
  // others raises the unread count but brings no note.
  if (windowShown && foreground == chatWindow->hwnd) return;
  ++unreadCount;
  if (!windowShown) {
    showNote(0, format_text(L"新消息：%1", {chat_preview(text)}), kNoteInfo, kChatNoteMs, L"");
  }
  // No flash while the session window, or a window it directly owns, is in front. A null
  // foreground window does flash.
  if (owner && foreground != owner && (!foreground || GetWindow(foreground, GW_OWNER) != owner)) {
    flash_taskbar(owner, kChatFlashFlags);
  }
  fire_callback(onChanged);
}

// The window is hidden, not destroyed, so its callbacks stay in place for the next session.
void SessionPane::resetChat() {
  chatHistory.clear();
  chatTrimmed = false;
  unreadCount = 0;
  chatSeen = false;
  if (!chatWindow) return;
  chatWindow->view->clear();
  if (chatWindow->hwnd) ShowWindow(chatWindow->hwnd, SW_HIDE);
}

}  // namespace kelvaron
