// The pane's chat on a session: what it sends and keeps, how a host message
// is announced while the chat window is away, the input's availability and
// the failure texts, and the conversation's limits across sessions.
#include <gtest/gtest.h>

#include <windows.h>

#include "app/host/ChatInput.h"
#include "app/host/ChatView.h"
#include "app/host/ChatWindow.h"
#include "app/kit/TextView.h"
#include "app/pane/PaneSession.h"
#include "core/base/Text.h"
#include "core/link/Packet.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using panetest::w;

namespace {

// Chat packets the host has received so far, in arrival order, each payload taken as the raw UTF-8
// bytes of its text.
std::vector<std::string> host_chats(kvtest::LocalHost& host) {
  std::vector<std::string> out;
  for (const Packet& p : host.received()) {
    if (p.type == static_cast<uint32_t>(PacketType::Chat)) out.emplace_back(p.payload.begin(), p.payload.end());
  }
  return out;
}

// Records window flashes instead of performing them. The hook captures this object, so the
// destructor has to remove it; declaring it before the session keeps it alive until the pane is
// gone.
struct Flashes {
  Flashes() {
    set_chat_flasher_for_tests([this](HWND window, DWORD flags) { seen.emplace_back(window, flags); });
  }
  ~Flashes() { set_chat_flasher_for_tests(nullptr); }
  std::vector<std::pair<HWND, DWORD>> seen;
};

TEST(PaneChat, APreviewIsTheFirstLineCutToFortyUnits) {
  const std::wstring forty(40, L'x');
  struct Case {
    std::wstring text;
    std::wstring preview;
  };
  // The limit counts UTF-16 units, and the ellipsis comes on top of it: 40 units stay whole, 41
  // become 40 and "…". In the last row the emoji takes units 40 and 41, so a cut at 40 would split
  // it and the preview stops after 39.
  const Case cases[] = {
      {L"hello", L"hello"},
      {L"a\tb", L"a b"},
      {L"first\nsecond", L"first…"},
      {forty, forty},
      {forty + L"y", forty + L"…"},
      {std::wstring(39, L'x') + L"\U0001F600z", std::wstring(39, L'x') + L"…"},  // never half a pair
  };
  for (const Case& c : cases) EXPECT_EQ(chat_preview(c.text), c.preview) << wide_to_utf8(c.text);
}

TEST(PaneChat, SendsCleanedTextAndAnnouncesHostMessagesWhileTheWindowIsAway) {
  kvtest::LogCapture log;
  Flashes flashes;
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(0x1));
  SessionPane& pane = *s.rig->pane;
  EXPECT_TRUE(pane.chatSeen) << "the host can chat";

  // The bytes E2 80 AE are U+202E in UTF-8. Cleaning drops that character and trims the outer
  // spaces, which leaves "hi there", the 8 bytes named in the log line.
  EXPECT_TRUE(pane.sendChat(w("  hi\xE2\x80\xAE there ")));
  EXPECT_FALSE(pane.sendChat(L" \t "));
  // Clears the banner so that the failure text checked below can only come from the next send.
  pane.resetBanners();
  EXPECT_FALSE(pane.sendChat(L"\u200B")) << "nothing left after cleaning";
  EXPECT_EQ(pane.banner.text, w("发送失败：会话已结束"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !host_chats(s.host).empty(); }));
  ASSERT_TRUE(kvtest::drain_ui());
  // Comparing the whole list also shows that neither refused text has reached the host.
  EXPECT_EQ(host_chats(s.host), std::vector<std::string>{"hi there"});
  ASSERT_EQ(pane.chatHistory.size(), 1u);
  EXPECT_EQ(pane.chatHistory[0].kind, ChatMessage::Sent);
  EXPECT_TRUE(log.wait_for("chat: sent a message (8 bytes)"));

  // The window is closed: a note, the unread count and the owner's flash.
  pane.resetBanners();
  s.host.send(make_chat("第一行\n第二行"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.chatHistory.size() == 2; }));
  EXPECT_EQ(pane.chatHistory[1].kind, ChatMessage::Received);
  EXPECT_EQ(pane.unreadCount, 1);
  // The banner uses the preview of the message, so only the first of its two lines appears,
  // followed by the ellipsis.
  EXPECT_EQ(pane.banner.text, w("新消息：第一行…"));
  ASSERT_EQ(flashes.seen.size(), 1u);
  // No chat window exists yet, so the flash goes to the window that owns the pane.
  EXPECT_EQ(flashes.seen[0].first, s.rig->owner.hwnd());
  EXPECT_EQ(flashes.seen[0].second, 0x0Eu);

  // Opening shows the whole conversation and reads it.
  pane.openChat();
  ASSERT_TRUE(pane.chatWindow);
  ChatWindow& window = *pane.chatWindow;
  // Opening counts as reading: the count falls to zero, while the history keeps both messages and
  // fills the new view.
  EXPECT_EQ(pane.unreadCount, 0);
  EXPECT_NE(log.text().find("chat: window opened (2 message(s))"), std::string::npos);
  ASSERT_EQ(window.view->messages.size(), 2u);
  EXPECT_EQ(window.view->messages[0].kind, ChatMessage::Sent);
  EXPECT_EQ(window.windowTitle, w("与 local host 聊天"));
  EXPECT_TRUE(window.view->input->available);
  // In front, a host message only joins the view.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return GetForegroundWindow() == window.hwnd; }));
  pane.resetBanners();
  s.host.send(make_chat("again"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.chatHistory.size() == 3; }));
  EXPECT_EQ(window.view->messages.size(), 3u);
  EXPECT_EQ(pane.unreadCount, 0);
  EXPECT_TRUE(pane.banner.text.empty());
  // Still the single flash of the first message.
  EXPECT_EQ(flashes.seen.size(), 1u);

  // The host goes away: the input says why and a send fails on its notice line.
  s.host.close();
  // The pane learns of the lost link on the UI thread, so its state has to change before the input
  // can be checked.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.engineState != SessionEngine::Connected; }));
  EXPECT_FALSE(window.view->input->available);
  EXPECT_FALSE(window.view->input->unavailableReason.empty());
  EXPECT_FALSE(pane.sendChat(L"still there?"));
  // With the chat window open the failure shows beside the input, where the earlier failure
  // without a window used the banner.
  EXPECT_EQ(window.view->input->notice->text, w("发送失败：会话已结束"));
}

// The host ends the session while two of its messages are unread: the chat
// window comes up saying so.
TEST(PaneChat, AnEndWithUnreadMessagesShowsTheChatWindow) {
  kvtest::LogCapture log;
  Flashes flashes;
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(0x1));
  SessionPane& pane = *s.rig->pane;
  s.host.send(make_chat("one"));
  s.host.send(make_chat("two"));
  // Both messages must be counted before the end is sent, as the note quotes the number.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.unreadCount == 2; }));
  // Guards the premise that the window is not already showing. The pointer is tested first because
  // the window is created on demand.
  ASSERT_FALSE(pane.chatWindow && IsWindowVisible(pane.chatWindow->hwnd));

  s.host.send(make_control(ControlKind::EndSession, 13));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.engineState == SessionEngine::Idle; }));
  ASSERT_TRUE(pane.chatWindow);
  EXPECT_TRUE(IsWindowVisible(pane.chatWindow->hwnd));
  const auto& lines = pane.chatWindow->view->messages;
  // The two messages come first and the note about the end is appended as the third line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].kind, ChatMessage::Note);
  EXPECT_EQ(lines[2].text, w("会话已结束，有 2 条未读消息"));
  EXPECT_EQ(pane.chatWindow->view->input->unavailableReason, w("会话已结束"));
  EXPECT_EQ(log.count("chat: the session ended with 2 unread message(s), the chat window is shown"), 1u);
}

TEST(PaneChat, AHostWithoutChatDisablesTheInputAndRefusesSends) {
  panetest::LiveSession s;
  // Feature bits of 0 still make a complete session; the only difference from the tests above is
  // the missing chat bit 0x1.
  ASSERT_TRUE(s.start(0));
  SessionPane& pane = *s.rig->pane;
  pane.openChat();
  ASSERT_TRUE(pane.chatWindow);
  ChatInput& input = *pane.chatWindow->view->input;
  EXPECT_FALSE(input.available);
  EXPECT_EQ(input.unavailableReason, w("对方版本过低，不支持聊天"));
  EXPECT_FALSE(pane.sendChat(L"hi"));
  EXPECT_EQ(input.notice->text, w("发送失败：对方版本过低"));
  // The host announces chat later: the input opens.
  s.host.send(make_control(ControlKind::Features, 0x1));
  // Opening the input also clears the notice left by the refused send, which no longer applies.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return input.available; }));
  EXPECT_TRUE(input.notice->text.empty());
  ASSERT_TRUE(kvtest::drain_ui());
  // The refused "hi" was not held back for later: nothing goes out once chat becomes available.
  EXPECT_TRUE(host_chats(s.host).empty());
}

TEST(PaneChat, AMessageBeforeTheFirstStateIsDroppedAndTheHistoryKeepsTheLatest500) {
  kvtest::LogCapture log;
  Flashes flashes;
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  SessionPane& pane = *rig.pane;
  // The pane starts in this state after the rig applies its settings, and the engine here is never
  // started, so no first state arrives to end it.
  ASSERT_TRUE(pane.awaitingFirstState);
  engine.chat_received.notify(std::wstring(L"old"));
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_TRUE(pane.chatHistory.empty());
  EXPECT_NE(log.text().find("chat: a message from the previous session dropped"), std::string::npos);

  // Cleared by hand in place of the engine's first state; otherwise the messages below would be
  // dropped like "old".
  pane.awaitingFirstState = false;
  for (int i = 1; i <= 601; ++i) pane.onChatMessage(L"m" + std::to_wstring(i));
  ASSERT_EQ(pane.chatHistory.size(), 500u);
  // Of 601 messages the last 500 remain, so the oldest kept is 601 - 500 + 1 = 102. The unread
  // count still includes the 101 that were trimmed.
  EXPECT_EQ(pane.chatHistory.front().text, L"m102");
  EXPECT_TRUE(pane.chatTrimmed);
  EXPECT_EQ(pane.unreadCount, 601);
  pane.openChat();
  ASSERT_TRUE(pane.chatWindow);
  EXPECT_TRUE(pane.chatWindow->view->trimmed);
  EXPECT_EQ(pane.chatWindow->view->input->unavailableReason, w("会话已结束"));

  // The next session shown in the pane starts an empty conversation.
  pane.applySettings(panetest::default_options(), L"987654321");
  EXPECT_TRUE(pane.chatHistory.empty());
  EXPECT_FALSE(pane.chatTrimmed);
  EXPECT_EQ(pane.unreadCount, 0);
  EXPECT_FALSE(IsWindowVisible(pane.chatWindow->hwnd));
  EXPECT_TRUE(pane.chatWindow->view->messages.empty());
}

}  // namespace
